// The alert table and the reading of each alert's values with their fallbacks: see the header.

#include "modules/streamerbot/alerts.hpp"

#include <array>
#include <initializer_list>

#include "common/text.hpp"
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

bool partOfGiftBomb(const AlertData& d) { return d.FromCommunitySubGift || d.FromSubBomb; }

// ---- The rows ----

// The most values one alert reads.
constexpr std::size_t kMaxValues = 8;

constexpr AlertValue kTwitchFollow[] = {
    {"twitch_follow_user", "Follower", "twitch_last_follower", who},
};
constexpr AlertValue kTwitchSub[] = {
    {"twitch_sub_user", "Subscriber", "twitch_last_sub", who},
    {"twitch_sub_tier", "Tier", "twitch_last_sub_tier", subTier},
    {"twitch_sub_prime", "Prime (true or false)", "", prime},
};
constexpr AlertValue kTwitchReSub[] = {
    {"twitch_resub_user", "Subscriber", "twitch_last_resub", who},
    {"twitch_resub_months", "Months in total", "twitch_last_resub_months", resubMonths},
    {"twitch_resub_streak", "Months in a row", "", streak},
    {"twitch_resub_tier", "Tier", "", subTier},
    {"twitch_resub_message", "Message", "", resubText},
};
constexpr AlertValue kTwitchGiftSub[] = {
    {"twitch_giftsub_gifter", "Gifter", "twitch_last_gifter", who},
    {"twitch_giftsub_recipient", "Recipient", "twitch_last_gift_recipient", recipient},
    {"twitch_giftsub_tier", "Tier", "", subTier},
};
constexpr AlertValue kTwitchGiftBomb[] = {
    {"twitch_giftbomb_user", "Gifter", "twitch_last_giftbomb_user", who},
    {"twitch_giftbomb_count", "Subs gifted", "twitch_last_giftbomb_count", giftCount},
    {"twitch_giftbomb_tier", "Tier", "", subTier},
};
constexpr AlertValue kTwitchRaid[] = {
    {"twitch_raid_user", "Raider", "twitch_last_raider", raider},
    {"twitch_raid_viewers", "Viewers", "twitch_last_raid_viewers", viewers},
};
constexpr AlertValue kTwitchRedemption[] = {
    {"twitch_redemption_user", "Viewer", "twitch_last_redeemer", who},
    {"twitch_redemption_reward", "Reward", "twitch_last_reward", rewardTitle},
    {"twitch_redemption_cost", "Cost", "", rewardCost},
    {"twitch_redemption_input", "Viewer's text", "", userInput},
};
// The last cheer's states are the cheer row's of the event table.
constexpr AlertValue kTwitchCheer[] = {
    {"twitch_cheer_user", "Cheerer", "", who},
    {"twitch_cheer_bits", "Bits", "", cheerBits},
    {"twitch_cheer_message", "Message", "", cheerText},
};
constexpr AlertValue kYouTubeSuperChat[] = {
    {"youtube_superchat_user", "Sender", "youtube_last_superchat_user", who},
    {"youtube_superchat_amount", "Amount", "youtube_last_superchat_amount", paidAmount},
    {"youtube_superchat_message", "Message", "", chatText},
};
constexpr AlertValue kYouTubeSuperSticker[] = {
    {"youtube_supersticker_user", "Sender", "youtube_last_supersticker_user", who},
    {"youtube_supersticker_amount", "Amount", "youtube_last_supersticker_amount", paidAmount},
};
constexpr AlertValue kYouTubeSponsor[] = {
    {"youtube_member_user", "Member", "youtube_last_member", who},
    {"youtube_member_level", "Level", "youtube_last_member_level", level},
};
constexpr AlertValue kYouTubeMembershipGift[] = {
    {"youtube_giftmembers_user", "Gifter", "youtube_last_giftmembers_user", who},
    {"youtube_giftmembers_count", "Memberships gifted", "youtube_last_giftmembers_count", giftCount},
    {"youtube_giftmembers_tier", "Tier", "", youTubeTier},
};
// The last chat message's states are the YouTube row's of the event table.
constexpr AlertValue kYouTubeMessage[] = {
    {"youtube_chat_user", "Author", "", who},
    {"youtube_chat_message", "Message", "", chatText},
};
constexpr AlertValue kKickFollow[] = {
    {"kick_follow_user", "Follower", "kick_last_follower", who},
};
constexpr AlertValue kKickSub[] = {
    {"kick_sub_user", "Subscriber", "kick_last_sub", who},
    {"kick_sub_months", "Months", "", kickMonths},
};
constexpr AlertValue kKickResub[] = {
    {"kick_resub_user", "Subscriber", "kick_last_resub", who},
    {"kick_resub_months", "Months", "kick_last_resub_months", kickMonths},
};
constexpr AlertValue kKickGiftSub[] = {
    {"kick_giftsub_gifter", "Gifter", "kick_last_gifter", who},
    {"kick_giftsub_recipient", "Recipient", "kick_last_gift_recipient", recipient},
};
constexpr AlertValue kKickMassGift[] = {
    {"kick_massgift_user", "Gifter", "kick_last_massgift_user", who},
    {"kick_massgift_count", "Subs gifted", "kick_last_massgift_count", giftCount},
};
// Today's donation states and their log line come from the event table's donation rows; Ko-fi
// donations set the same states here.
constexpr AlertValue kStreamlabsDonation[] = {
    {"donation_streamlabs_user", "Donor", "", streamlabsDonor},
    {"donation_streamlabs_amount", "Amount and currency", "", donationAmount},
    {"donation_streamlabs_message", "Message", "", chatText},
};
constexpr AlertValue kStreamElementsTip[] = {
    {"donation_streamelements_user", "Donor", "", streamElementsDonor},
    {"donation_streamelements_amount", "Amount and currency", "", donationAmount},
    {"donation_streamelements_message", "Message", "", chatText},
};
constexpr AlertValue kKofiDonation[] = {
    {"donation_kofi_user", "Donor", "donation_user", kofiDonor},
    {"donation_kofi_amount", "Amount and currency", "donation_amount", donationAmount},
    {"donation_kofi_message", "Message", "", chatText},
};
constexpr AlertValue kStreamOnline[] = {{"", "", "twitch_stream_live", live}};
constexpr AlertValue kStreamOffline[] = {{"", "", "twitch_stream_live", offline}};
constexpr AlertValue kStreamUpdate[] = {
    {"", "", "twitch_stream_title", streamTitle},
    {"", "", "twitch_stream_game", streamGame},
};
constexpr AlertValue kViewerCount[] = {{"", "", "twitch_stream_viewers", viewers}};

using G = AlertGroup;

constexpr Alert kAlertTable[] = {
    {"Twitch", "Follow", G::Twitch, "twitch_follow", "When a Twitch follow arrives", kTwitchFollow},
    {"Twitch", "Sub", G::Twitch, "twitch_sub", "When a Twitch sub arrives", kTwitchSub},
    {"Twitch", "ReSub", G::Twitch, "twitch_resub", "When a Twitch resub arrives", kTwitchReSub},
    {"Twitch", "GiftSub", G::Twitch, "twitch_giftsub", "When a Twitch gift sub arrives", kTwitchGiftSub,
     partOfGiftBomb},
    {"Twitch", "GiftBomb", G::Twitch, "twitch_giftbomb", "When a Twitch gift bomb arrives", kTwitchGiftBomb},
    {"Twitch", "Raid", G::Twitch, "twitch_raid", "When a Twitch raid arrives", kTwitchRaid},
    {"Twitch", "RewardRedemption", G::Twitch, "twitch_redemption", "When a Twitch channel point reward is redeemed",
     kTwitchRedemption},
    {"Twitch", "Cheer", G::Twitch, "twitch_cheer", "When a Twitch cheer arrives (every cheer)", kTwitchCheer},
    {"YouTube", "SuperChat", G::YouTube, "youtube_superchat", "When a YouTube Super Chat arrives", kYouTubeSuperChat},
    {"YouTube", "SuperSticker", G::YouTube, "youtube_supersticker", "When a YouTube Super Sticker arrives",
     kYouTubeSuperSticker},
    {"YouTube", "NewSponsor", G::YouTube, "youtube_member", "When a YouTube member joins", kYouTubeSponsor},
    {"YouTube", "MembershipGift", G::YouTube, "youtube_giftmembers", "When YouTube memberships are gifted",
     kYouTubeMembershipGift},
    {"YouTube", "Message", G::YouTube, "youtube_chat", "When a YouTube chat message arrives (every message)",
     kYouTubeMessage},
    {"Kick", "Follow", G::Kick, "kick_follow", "When a Kick follow arrives", kKickFollow},
    {"Kick", "Subscription", G::Kick, "kick_sub", "When a Kick sub arrives", kKickSub},
    {"Kick", "Resubscription", G::Kick, "kick_resub", "When a Kick resub arrives", kKickResub},
    {"Kick", "GiftSubscription", G::Kick, "kick_giftsub", "When a Kick gift sub arrives", kKickGiftSub},
    {"Kick", "MassGiftSubscription", G::Kick, "kick_massgift", "When Kick subs are mass-gifted", kKickMassGift},
    {"Streamlabs", "Donation", G::Donations, "donation_streamlabs", "When a Streamlabs donation arrives (every one)",
     kStreamlabsDonation},
    {"StreamElements", "Tip", G::Donations, "donation_streamelements", "When a StreamElements tip arrives (every one)",
     kStreamElementsTip},
    {"Kofi", "Donation", G::Donations, "donation_kofi", "When a Ko-fi donation arrives", kKofiDonation},
    {"Twitch", "StreamOnline", G::Stream, "", "", kStreamOnline},
    {"Twitch", "StreamOffline", G::Stream, "", "", kStreamOffline},
    {"Twitch", "StreamUpdate", G::Stream, "", "", kStreamUpdate},
    {"Twitch", "ViewerCountUpdate", G::Stream, "", "", kViewerCount},
};

constexpr AlertStateEvent kStateEvents[] = {
    {"twitch_stream_live_changes", "When the Twitch stream goes live or offline", "twitch_stream_live", G::Stream},
};

constexpr bool valuesFit() {
  for (const Alert& alert : kAlertTable) {
    if (alert.values.size() > kMaxValues) return false;
  }
  return true;
}
static_assert(valuesFit(), "an alert reads more values than HandleAlert has slots for");

struct GroupNameOf {
  std::string_view name;
  AlertGroup group;
};
constexpr GroupNameOf kGroupNames[] = {{"twitch", G::Twitch},
                                       {"youtube", G::YouTube},
                                       {"kick", G::Kick},
                                       {"donations", G::Donations},
                                       {"stream", G::Stream}};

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

// Sources with their types, in the order first met.
struct SourceTypes {
  std::string source;
  std::vector<std::string> types;
};

void add(std::vector<SourceTypes>& list, std::string_view source, std::string_view type) {
  auto it = list.begin();
  while (it != list.end() && it->source != source) ++it;
  if (it == list.end()) {
    list.push_back({std::string(source), {}});
    it = list.end() - 1;
  }
  for (const auto& t : it->types) {
    if (t == type) return;
  }
  it->types.emplace_back(type);
}

std::vector<SourceTypes> defaultEvents() {
  const SubscribeEvents defaults;
  std::vector<SourceTypes> list;
  const std::pair<std::string_view, const std::vector<std::string>*> sources[] = {
      {"Twitch", &defaults.Twitch},           {"YouTube", &defaults.YouTube},
      {"Application", &defaults.Application}, {"StreamElements", &defaults.StreamElements},
      {"Streamlabs", &defaults.Streamlabs},   {"General", &defaults.General}};
  for (const auto& [source, types] : sources) {
    for (const auto& type : *types) add(list, source, type);
  }
  return list;
}

bool isDefault(const std::vector<SourceTypes>& defaults, std::string_view source, std::string_view type) {
  for (const auto& entry : defaults) {
    if (entry.source != source) continue;
    for (const auto& t : entry.types) {
      if (t == type) return true;
    }
  }
  return false;
}

}  // namespace

AlertGroups ParseAlertGroups(std::string_view text, std::vector<std::string>& unknown) {
  AlertGroups groups = kNoAlertGroups;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view name = trim(text.substr(0, comma));
    if (!name.empty()) {
      bool known = false;
      if (equalFold(name, "all")) {
        groups = kAllAlertGroups;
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

std::span<const Alert> AlertTable() { return kAlertTable; }

std::span<const AlertStateEvent> AlertStateEvents() { return kStateEvents; }

std::string_view GroupName(AlertGroup group) {
  for (const auto& entry : kGroupNames) {
    if (entry.group == group) return entry.name;
  }
  return {};
}

const Alert* FindAlert(AlertGroups enabled, std::string_view source, std::string_view type) {
  for (const Alert& alert : kAlertTable) {
    if (alert.type == type && alert.source == source) return HasGroup(enabled, alert.group) ? &alert : nullptr;
  }
  return nullptr;
}

void HandleAlert(const Alert& alert, const AlertData& data, std::string& lines) {
  if (alert.skip && alert.skip(data)) return;
  // Read once: the state and the local state of a value show the same text.
  std::array<std::string, kMaxValues> values;
  for (std::size_t i = 0; i < alert.values.size(); ++i) values[i] = alert.values[i].read(data);
  // The "last …" states first, so that a button reading them during the event sees this one.
  for (std::size_t i = 0; i < alert.values.size(); ++i) {
    if (!alert.values[i].state.empty()) tp::AppendStateUpdate(lines, alert.values[i].state, values[i]);
  }
  if (alert.event.empty()) return;
  std::array<tp::LocalState, kMaxValues> locals;
  std::size_t count = 0;
  for (std::size_t i = 0; i < alert.values.size(); ++i) {
    if (!alert.values[i].local.empty()) locals[count++] = {alert.values[i].local, values[i]};
  }
  tp::AppendTriggerEvent(lines, alert.event, std::span(locals.data(), count));
}

std::string AlertSubscription(std::string_view request, std::string_view id, AlertGroups groups,
                              const OfferedEvents* offered, bool withDefaults) {
  const std::vector<SourceTypes> defaults = defaultEvents();
  std::vector<SourceTypes> events = withDefaults ? defaults : std::vector<SourceTypes>{};
  bool any = false;
  for (const Alert& alert : kAlertTable) {
    if (!HasGroup(groups, alert.group)) continue;
    if (offered && !listed(offeredTypes(*offered, alert.source), alert.type)) continue;
    if (!withDefaults && isDefault(defaults, alert.source, alert.type)) continue;
    add(events, alert.source, alert.type);
    any = true;
  }
  if (!any) return {};
  std::string out = R"({"request":)";
  common::json::WriteString(out, request);
  out += R"(,"id":)";
  common::json::WriteString(out, id);
  out += R"(,"events":{)";
  bool firstSource = true;
  for (const auto& entry : events) {
    if (!firstSource) out += ',';
    firstSource = false;
    common::json::WriteString(out, entry.source);
    out += ":[";
    bool firstType = true;
    for (const auto& type : entry.types) {
      if (!firstType) out += ',';
      firstType = false;
      common::json::WriteString(out, type);
    }
    out += ']';
  }
  out += "}}";
  return out;
}

}  // namespace sb
