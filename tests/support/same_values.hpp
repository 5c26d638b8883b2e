#pragma once
// Whether two records hold the same values, member by member, by their JSON bindings (doubles
// bit for bit): for comparing two ways of reading the same text.

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

#include "common/json.hpp"

namespace support {

template <class T>
struct IsTextOr : std::false_type {};
template <class R>
struct IsTextOr<common::json::TextOr<R>> : std::true_type {};

// Whether `a` and `b` hold the same values, member by member.
template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else if constexpr (std::is_same_v<T, common::json::Any>) {
    return a.kind == b.kind && a.boolean == b.boolean && Same(a.number, b.number) && a.isInt == b.isInt &&
           a.integer == b.integer && a.text == b.text;
  } else if constexpr (IsTextOr<T>::value) {
    return a.Text == b.Text && Same(a.Record, b.Record);
  } else if constexpr (common::json::IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || Same(*a, *b));
  } else if constexpr (common::json::IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (common::json::IsRecord<T>::value) {
    return std::apply([&](const auto&... field) { return (Same(a.*(field.member), b.*(field.member)) && ...); },
                      common::json::Fields<T>::list);
  } else {
    return a == b;  // texts, numbers, flags, maps of texts
  }
}

}  // namespace support
