// The alert table and the reading of each alert's values with their fallbacks: see the header.

#include "modules/streamerbot/alerts.hpp"

#include <array>
#include <initializer_list>

#include "common/text.hpp"
#include "modules/streamerbot/alert_readers.hpp"
#include "modules/streamerbot/records.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

namespace {

using common::json::Any;

// ---- Reading values: each reader tries its places in order; missing everywhere is "" ----

// The first text that is not empty.
std::string first(std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) {
    if (!text->empty()) return *text;
  }
  return {};
}

// A number as the other states write them: whole numbers in full, others as donation amounts
// are shown. Anything but a number is missing.
std::string number(const Any& value) {
  if (value.kind != Any::Kind::Number) return {};
  return value.isInt ? std::to_string(value.integer) : common::FormatNumber(value.number);
}

std::string firstNumber(std::initializer_list<const Any*> values) {
  for (const Any* value : values) {
    if (std::string text = number(*value); !text.empty()) return text;
  }
  return {};
}

// A value that is a number in some versions and a text in others (tiers, amounts).
std::string numberOrText(const Any& value) { return value.kind == Any::Kind::String ? value.text : number(value); }

std::string firstNumberOrText(std::initializer_list<const Any*> values) {
  for (const Any* value : values) {
    if (std::string text = numberOrText(*value); !text.empty()) return text;
  }
  return {};
}

using G = AlertGroup;

struct GroupNameOf {
  std::string_view name;
  AlertGroup group;
};
constexpr GroupNameOf kGroupNames[] = {{"twitch", G::Twitch},       {"youtube", G::YouTube}, {"kick", G::Kick},
                                       {"donations", G::Donations}, {"stream", G::Stream},   {"chat", G::Chat}};

bool equalFold(std::string_view a, std::string_view b) { return common::EqualFold(a, b); }

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The types of `source` in a GetEvents reply; null when the alert table has no such source.
const std::vector<std::string>* offeredTypes(const OfferedEvents& offered, std::string_view source) {
  if (source == "Twitch") return &offered.Twitch;
  if (source == "YouTube") return &offered.YouTube;
  if (source == "Kick") return &offered.Kick;
  if (source == "Streamlabs") return &offered.Streamlabs;
  if (source == "StreamElements") return &offered.StreamElements;
  if (source == "Kofi") return &offered.Kofi;
  return nullptr;
}

bool listed(const std::vector<std::string>* types, std::string_view type) {
  if (!types) return false;
  for (const auto& t : *types) {
    if (equalFold(t, type)) return true;
  }
  return false;
}

bool isDefault(std::string_view source, std::string_view type) {
  for (const auto& event : catalogue::kDefaultSubscription) {
    if (event.source == source && event.type == type) return true;
  }
  return false;
}

}  // namespace

namespace read {

std::string who(const AlertData& d) {
  return first({&d.User.Name, &d.UserNameSnake, &d.DisplayName, &d.Message.Record.DisplayName});
}
std::string raider(const AlertData& d) {
  return first({&d.RaiderName, &d.User.Name, &d.UserNameSnake, &d.DisplayName});
}
std::string recipient(const AlertData& d) {
  return first({&d.Recipient.Name, &d.RecipientDisplayName, &d.RecipientUserName});
}
std::string subTier(const AlertData& d) { return firstNumberOrText({&d.SubTierSnake, &d.SubTier, &d.Tier}); }
std::string prime(const AlertData& d) {
  const auto& flag = d.IsPrimeSnake ? d.IsPrimeSnake : d.IsPrime;
  if (!flag) return {};
  return *flag ? "true" : "false";
}
std::string resubMonths(const AlertData& d) { return firstNumber({&d.CumulativeMonths, &d.MonthsSubscribed}); }
std::string streak(const AlertData& d) { return number(d.StreakMonths); }
std::string kickMonths(const AlertData& d) { return firstNumber({&d.Duration, &d.MonthsSubscribed}); }
std::string chatText(const AlertData& d) { return d.Message.Text; }
std::string resubText(const AlertData& d) { return first({&d.Text, &d.Message.Text}); }
std::string giftCount(const AlertData& d) {
  std::string count = firstNumber({&d.Total, &d.Gifts, &d.Count});
  if (count.empty() && !d.Recipients.empty()) count = std::to_string(d.Recipients.size());
  return count;
}
std::string viewers(const AlertData& d) { return firstNumber({&d.Viewers, &d.ViewerCount}); }
std::string rewardTitle(const AlertData& d) { return first({&d.Reward.Title, &d.Title}); }
std::string rewardCost(const AlertData& d) { return firstNumber({&d.Reward.Cost, &d.Cost}); }
std::string userInput(const AlertData& d) { return d.UserInput; }
std::string cheerBits(const AlertData& d) { return firstNumber({&d.Message.Record.Bits, &d.Bits}); }
std::string cheerText(const AlertData& d) { return first({&d.Message.Record.Message, &d.Message.Text}); }
std::string paidAmount(const AlertData& d) { return numberOrText(d.Amount); }
std::string level(const AlertData& d) { return d.LevelName; }
std::string youTubeTier(const AlertData& d) { return numberOrText(d.Tier); }
// "<amount> <currency>", as the donation states show a donation.
std::string donationAmount(const AlertData& d) {
  std::string amount = numberOrText(d.Amount);
  if (!d.Currency.empty()) amount += (amount.empty() ? "" : " ") + d.Currency;
  return amount;
}
std::string streamlabsDonor(const AlertData& d) { return d.From; }
std::string streamElementsDonor(const AlertData& d) { return d.UserName; }
std::string kofiDonor(const AlertData& d) { return first({&d.From, &d.DisplayName}); }
std::string live(const AlertData&) { return "true"; }
std::string offline(const AlertData&) { return "false"; }
std::string streamTitle(const AlertData& d) { return first({&d.Status, &d.Title}); }
std::string streamGame(const AlertData& d) { return first({&d.Game.Record.Name, &d.Game.Text}); }
std::string title(const AlertData& d) { return d.Title; }
std::string pollWinner(const AlertData& d) { return first({&d.WinningChoice.Title, &d.WinningChoiceSnake.Title}); }
std::string predictionWinner(const AlertData& d) {
  return first({&d.WinningOutcomeSnake.Title, &d.WinningOutcome.Title});
}
std::string hypeTrainLevel(const AlertData& d) { return number(d.Level); }
// Twitch chat: the message object's names first, then a nested user's.
std::string chatter(const AlertData& d) {
  return first({&d.Message.Record.DisplayName, &d.Message.Record.UserName, &d.User.Name, &d.User.DisplayNameSnake,
                &d.User.Login, &d.DisplayName});
}
// "message" when it is a text, else "text", else the message object's text.
std::string chatLine(const AlertData& d) { return first({&d.Message.Text, &d.Text, &d.Message.Record.Message}); }
std::string adLength(const AlertData& d) { return firstNumberOrText({&d.LengthSeconds, &d.Length, &d.AdLength}); }
std::string adMinutes(const AlertData& d) { return numberOrText(d.Minutes); }

bool partOfGiftBomb(const AlertData& d) { return d.FromCommunitySubGift || d.FromSubBomb; }

}  // namespace read

AlertGroups ParseAlertGroups(std::string_view text, std::vector<std::string>& unknown) {
  AlertGroups groups = kNoAlertGroups;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view name = trim(text.substr(0, comma));
    if (!name.empty()) {
      bool known = false;
      if (equalFold(name, "all")) {
        groups |= kAllAlertGroups;
        known = true;
      }
      for (const auto& group : kGroupNames) {
        if (!equalFold(name, group.name)) continue;
        groups |= static_cast<AlertGroups>(group.group);
        known = true;
      }
      if (!known) unknown.emplace_back(name);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return groups;
}

const Alert* FindAlert(AlertGroups enabled, std::string_view source, std::string_view type) {
  for (const Alert& alert : AlertTable()) {
    if (alert.type == type && alert.source == source) return HasGroup(enabled, alert.group) ? &alert : nullptr;
  }
  return nullptr;
}

void HandleAlert(const Alert& alert, const AlertData& data, std::string& lines) {
  if (alert.skip && alert.skip(data)) return;
  // Read once: the state and the local state of a value show the same text.
  std::array<std::string, kMaxAlertValues> values;
  for (std::size_t i = 0; i < alert.values.size(); ++i) values[i] = alert.values[i].read(data);
  // The "last …" states first, so that a button reading them during the event sees this one.
  for (std::size_t i = 0; i < alert.values.size(); ++i) {
    if (!alert.values[i].state.empty()) tp::AppendStateUpdate(lines, alert.values[i].state, values[i]);
  }
  if (alert.event.empty()) return;
  std::array<tp::LocalState, kMaxAlertValues> locals;
  std::size_t count = 0;
  for (std::size_t i = 0; i < alert.values.size(); ++i) {
    if (!alert.values[i].local.empty()) locals[count++] = {alert.values[i].local, values[i]};
  }
  tp::AppendTriggerEvent(lines, alert.event, std::span(locals.data(), count));
}

bool Offers(const OfferedEvents* offered, std::string_view source, std::string_view type) {
  return !offered || listed(offeredTypes(*offered, source), type);
}

std::optional<SubscribeRequest> AlertSubscriptionRequest(std::string_view request, std::string_view id,
                                                         AlertGroups groups, const OfferedEvents* offered,
                                                         bool withDefaults) {
  SubscribeRequest out{std::string(request), std::string(id), withDefaults ? DefaultEvents() : EventsBySource{}};
  bool any = false;
  for (const Alert& alert : AlertTable()) {
    if (!HasGroup(groups, alert.group)) continue;
    if (!Offers(offered, alert.source, alert.type)) continue;
    if (!withDefaults && isDefault(alert.source, alert.type)) continue;
    AddEvent(out.Events, alert.source, alert.type);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::string AlertSubscription(std::string_view request, std::string_view id, AlertGroups groups,
                              const OfferedEvents* offered, bool withDefaults) {
  const auto record = AlertSubscriptionRequest(request, id, groups, offered, withDefaults);
  return record ? common::json::Encode(*record) : std::string();
}

}  // namespace sb
