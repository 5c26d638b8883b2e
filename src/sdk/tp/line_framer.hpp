#pragma once
// Touch Portal writes messages back to back and splits long ones over several reads, so its
// stream is framed by line feeds: each complete line is one message.

#include <cstddef>
#include <string>
#include <string_view>

namespace tp {

class LineFramer {
 public:
  // Lines longer than `maxLine` bytes (line feed not counted) are skipped.
  explicit LineFramer(std::size_t maxLine) : m_maxLine(maxLine) {}

  // Take the next `data` of the stream: `onLine(line)` runs for each complete line, without its
  // line feed and a carriage return before it, empty lines left out; `onOverflow()` runs once for
  // each line that grows past the limit, which is then dropped up to its line feed. A line split
  // over several calls is kept until its end arrives (at most the limit).
  template <class OnLine, class OnOverflow>
  void Feed(std::string_view data, OnLine&& onLine, OnOverflow&& onOverflow) {
    while (!data.empty()) {
      const std::size_t newline = data.find('\n');
      if (m_discarding) {
        if (newline == std::string_view::npos) return;
        m_discarding = false;
        data.remove_prefix(newline + 1);
        continue;
      }
      if (newline == std::string_view::npos) {
        if (m_pending.size() + data.size() > m_maxLine) {
          overflow(onOverflow);
          m_discarding = true;
          return;
        }
        m_pending.append(data);
        return;
      }
      std::string_view line = data.substr(0, newline);
      data.remove_prefix(newline + 1);
      if (!m_pending.empty()) {
        if (m_pending.size() + line.size() > m_maxLine) {
          overflow(onOverflow);
          continue;
        }
        m_pending.append(line);
        deliver(m_pending, onLine);
        m_pending.clear();
      } else if (line.size() > m_maxLine) {
        onOverflow();
      } else {
        deliver(line, onLine);
      }
    }
  }

 private:
  std::size_t m_maxLine;
  std::string m_pending;
  bool m_discarding = false;  // inside a line that grew past the limit

  template <class OnLine>
  static void deliver(std::string_view line, OnLine& onLine) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) onLine(line);
  }
  template <class OnOverflow>
  void overflow(OnOverflow& onOverflow) {
    std::string().swap(m_pending);  // give the memory back
    onOverflow();
  }
};

}  // namespace tp
