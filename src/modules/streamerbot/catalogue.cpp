// The catalogue's lists, and the alert table with the states only alerts set: see the header.

#include "modules/streamerbot/catalogue.hpp"

#include "modules/streamerbot/alert_readers.hpp"

namespace catalogue {

namespace {

constexpr const SubCategory* kSubCategories[] = {
    &kSubConnection, &kSubCheers, &kSubPolls, &kSubPredictions, &kSubHypeTrain, &kSubYouTube, &kSubDonations,
    &kSubTwitchAlerts, &kSubYouTubeAlerts, &kSubKickAlerts, &kSubDonationAlerts, &kSubStream, &kSubHealth,
    // The stream as it happens
    &kSubSession, &kSubChat};

}  // namespace

// ---- The alerts' "last …" states ----

namespace alerts {
constexpr State kTwitchLastFollower{"streamerbot_twitch_last_follower", "Twitch: name of the last follower", "",
                                    &kSubTwitchAlerts};
constexpr State kTwitchLastSub{"streamerbot_twitch_last_sub", "Twitch: name of the last subscriber", "",
                               &kSubTwitchAlerts};
constexpr State kTwitchLastSubTier{"streamerbot_twitch_last_sub_tier", "Twitch: tier of the last sub", "",
                                   &kSubTwitchAlerts};
constexpr State kTwitchLastResub{"streamerbot_twitch_last_resub", "Twitch: name of the last resubscriber", "",
                                 &kSubTwitchAlerts};
constexpr State kTwitchLastResubMonths{"streamerbot_twitch_last_resub_months",
                                       "Twitch: months in total of the last resub", "", &kSubTwitchAlerts};
constexpr State kTwitchLastGifter{"streamerbot_twitch_last_gifter", "Twitch: name of the last gift sub's gifter", "",
                                  &kSubTwitchAlerts};
constexpr State kTwitchLastGiftRecipient{"streamerbot_twitch_last_gift_recipient",
                                         "Twitch: name of the last gift sub's recipient", "", &kSubTwitchAlerts};
constexpr State kTwitchLastGiftbombUser{"streamerbot_twitch_last_giftbomb_user",
                                        "Twitch: name of the last gift bomb's gifter", "", &kSubTwitchAlerts};
constexpr State kTwitchLastGiftbombCount{"streamerbot_twitch_last_giftbomb_count", "Twitch: subs of the last gift bomb",
                                         "", &kSubTwitchAlerts};
constexpr State kTwitchLastRaider{"streamerbot_twitch_last_raider", "Twitch: name of the last raider", "",
                                  &kSubTwitchAlerts};
constexpr State kTwitchLastRaidViewers{"streamerbot_twitch_last_raid_viewers", "Twitch: viewers of the last raid", "",
                                       &kSubTwitchAlerts};
constexpr State kTwitchLastRedeemer{"streamerbot_twitch_last_redeemer",
                                    "Twitch: name of the viewer of the last channel point redemption", "",
                                    &kSubTwitchAlerts};
constexpr State kTwitchLastReward{"streamerbot_twitch_last_reward", "Twitch: title of the last redeemed reward", "",
                                  &kSubTwitchAlerts};
constexpr State kYoutubeLastSuperchatUser{"streamerbot_youtube_last_superchat_user",
                                          "YouTube: name of the last Super Chat's sender", "", &kSubYouTubeAlerts};
constexpr State kYoutubeLastSuperchatAmount{"streamerbot_youtube_last_superchat_amount",
                                            "YouTube: amount of the last Super Chat", "", &kSubYouTubeAlerts};
constexpr State kYoutubeLastSuperstickerUser{"streamerbot_youtube_last_supersticker_user",
                                             "YouTube: name of the last Super Sticker's sender", "",
                                             &kSubYouTubeAlerts};
constexpr State kYoutubeLastSuperstickerAmount{"streamerbot_youtube_last_supersticker_amount",
                                               "YouTube: amount of the last Super Sticker", "", &kSubYouTubeAlerts};
constexpr State kYoutubeLastMember{"streamerbot_youtube_last_member", "YouTube: name of the last new member", "",
                                   &kSubYouTubeAlerts};
constexpr State kYoutubeLastMemberLevel{"streamerbot_youtube_last_member_level",
                                        "YouTube: level of the last new member", "", &kSubYouTubeAlerts};
constexpr State kYoutubeLastGiftmembersUser{"streamerbot_youtube_last_giftmembers_user",
                                            "YouTube: name of the last membership gifter", "", &kSubYouTubeAlerts};
constexpr State kYoutubeLastGiftmembersCount{"streamerbot_youtube_last_giftmembers_count",
                                             "YouTube: memberships of the last gift", "", &kSubYouTubeAlerts};
constexpr State kKickLastFollower{"streamerbot_kick_last_follower", "Kick: name of the last follower", "",
                                  &kSubKickAlerts};
constexpr State kKickLastSub{"streamerbot_kick_last_sub", "Kick: name of the last subscriber", "", &kSubKickAlerts};
constexpr State kKickLastResub{"streamerbot_kick_last_resub", "Kick: name of the last resubscriber", "",
                               &kSubKickAlerts};
constexpr State kKickLastResubMonths{"streamerbot_kick_last_resub_months", "Kick: months of the last resub", "",
                                     &kSubKickAlerts};
constexpr State kKickLastGifter{"streamerbot_kick_last_gifter", "Kick: name of the last gift sub's gifter", "",
                                &kSubKickAlerts};
constexpr State kKickLastGiftRecipient{"streamerbot_kick_last_gift_recipient",
                                       "Kick: name of the last gift sub's recipient", "", &kSubKickAlerts};
constexpr State kKickLastMassgiftUser{"streamerbot_kick_last_massgift_user",
                                      "Kick: name of the last mass gift's gifter", "", &kSubKickAlerts};
constexpr State kKickLastMassgiftCount{"streamerbot_kick_last_massgift_count", "Kick: subs of the last mass gift", "",
                                       &kSubKickAlerts};
constexpr State kTwitchStreamLive{"streamerbot_twitch_stream_live", "Twitch stream: live (true or false)", "false",
                                  &kSubStream, kTrueFalse};
constexpr State kTwitchStreamTitle{"streamerbot_twitch_stream_title", "Twitch stream: title", "", &kSubStream};
constexpr State kTwitchStreamGame{"streamerbot_twitch_stream_game", "Twitch stream: game or category", "", &kSubStream};
constexpr State kTwitchStreamViewers{"streamerbot_twitch_stream_viewers", "Twitch stream: viewers", "", &kSubStream};

}  // namespace alerts

namespace {

using namespace alerts;

constexpr StateEntry kStates[] = {
    // Connection
    {&kConnected},
    // Cheers
    {&kLastCheer},
    {&kCheerAmount},
    // Polls
    {&kPollActive},
    {&kPollTitle},
    {&kPollId},
    {nullptr, &kPollOptions},
    {&kPollWinner},
    // Predictions
    {&kPredictionActive},
    {&kPredictionTitle},
    {&kPredictionId},
    {nullptr, &kPredictionOptions},
    {&kPredictionWinner},
    // Hype train
    {&kHypeTrainActive},
    {&kHypeTrainLevel},
    // YouTube chat
    {&kYouTubeUser},
    {&kYouTubeMessage},
    // Donations
    {&kDonationUser},
    {&kDonationAmount},
    // Twitch alerts
    {&kTwitchLastFollower},
    {&kTwitchLastSub},
    {&kTwitchLastSubTier},
    {&kTwitchLastResub},
    {&kTwitchLastResubMonths},
    {&kTwitchLastGifter},
    {&kTwitchLastGiftRecipient},
    {&kTwitchLastGiftbombUser},
    {&kTwitchLastGiftbombCount},
    {&kTwitchLastRaider},
    {&kTwitchLastRaidViewers},
    {&kTwitchLastRedeemer},
    {&kTwitchLastReward},
    // YouTube alerts
    {&kYoutubeLastSuperchatUser},
    {&kYoutubeLastSuperchatAmount},
    {&kYoutubeLastSuperstickerUser},
    {&kYoutubeLastSuperstickerAmount},
    {&kYoutubeLastMember},
    {&kYoutubeLastMemberLevel},
    {&kYoutubeLastGiftmembersUser},
    {&kYoutubeLastGiftmembersCount},
    // Kick alerts
    {&kKickLastFollower},
    {&kKickLastSub},
    {&kKickLastResub},
    {&kKickLastResubMonths},
    {&kKickLastGifter},
    {&kKickLastGiftRecipient},
    {&kKickLastMassgiftUser},
    {&kKickLastMassgiftCount},
    // Twitch stream status
    {&kTwitchStreamLive},
    {&kTwitchStreamTitle},
    {&kTwitchStreamGame},
    {&kTwitchStreamViewers},
    {&kTwitchAdRunning},
    {&kTwitchAdSecondsLeft},
    {&kTwitchNextAdIn},
    // Health
    {&kVersion},
    {&kLastError},
    {&kLastErrorTime},
    {&kTwitchConnected},
    {&kTwitchBroadcaster},
    {&kYouTubeConnected},
    {&kYouTubeBroadcaster},
    {&kKickConnected},
    {&kKickBroadcaster},
    // Session counters
    {&kSessionFollows},
    {&kSessionSubs},
    {&kSessionResubs},
    {&kSessionGiftSubs},
    {&kSessionGiftBombs},
    {&kSessionCheers},
    {&kSessionRaids},
    {&kSessionRedemptions},
    // Chat
    {&kTwitchLastChatter},
    {&kTwitchLastChatMessage},
    {&kKickLastChatter},
    {&kKickLastChatMessage},
    {&kChatSkipped},
};

constexpr StateEvent kStateEvents[] = {
    {"brindle_sb_event_connection", "Streamer.bot connection changes", "When the Streamer.bot connection becomes $val",
     &kConnected, &kSubConnection},
    {"brindle_sb_event_cheer", "Twitch cheer arrives", "When a Twitch cheer of $val bits arrives", &kCheerAmount,
     &kSubCheers},
    {"brindle_sb_event_poll", "Twitch poll starts or ends",
     "When Twitch poll running becomes $val (true: a poll started, false: it ended)", &kPollActive, &kSubPolls},
    {"brindle_sb_event_prediction", "Twitch prediction starts or ends",
     "When Twitch prediction running becomes $val (true: a prediction started, false: it ended)", &kPredictionActive,
     &kSubPredictions},
    {"brindle_sb_event_hypetrain", "Twitch hype train starts or ends",
     "When Twitch hype train running becomes $val (true: a hype train started, false: it ended)", &kHypeTrainActive,
     &kSubHypeTrain},
    {"brindle_sb_event_hypetrain_level", "Twitch hype train reaches a level",
     "When the Twitch hype train reaches level $val", &kHypeTrainLevel, &kSubHypeTrain},
    {"brindle_sb_event_youtube_chat", "YouTube chat message arrives", "When a YouTube chat message reads $val",
     &kYouTubeMessage, &kSubYouTube},
    {"brindle_sb_event_donation", "Donation arrives",
     "When a donation of $val arrives (amount and currency, e.g. 5 USD)", &kDonationAmount, &kSubDonations},
};

constexpr StateEvent kAlertStateEvents[] = {
    {"streamerbot_twitch_stream_live_changes", "When the Twitch stream goes live or offline",
     "When Twitch stream live becomes $val (true: the stream went live, false: it went offline)", &kTwitchStreamLive,
     &kSubStream},
};

constexpr const Action* kActions[] = {&kRunFromList, &kRunFromListArgs, &kRunByName,   &kRunByNameArgs, &kRunById,
                                      &kRunByIdArgs, &kClearCredits,    &kTestCredits, &kChatMessage,   &kCodeTrigger};

constexpr const Connector* kConnectors[] = {&kSlider};

constexpr const Setting* kSettings[] = {&kAddress,      &kPort,     &kEndpoint, &kReconnectDelay,
                                        &kHideDisabled, &kPassword, &kAlerts,   &kGlobals};

constexpr const LocalEvent* kMomentEvents[] = {
    &kPollStarted,         &kPollEnded,      &kPredictionStarted, &kPredictionEnded, &kHypeTrainStarted,
    &kHypeTrainLevelEvent, &kHypeTrainEnded, &kTwitchChat,        &kKickChat,        &kFirstWords};

}  // namespace

std::span<const LocalEvent* const> MomentEvents() { return kMomentEvents; }
std::span<const SubCategory* const> SubCategories() { return kSubCategories; }
std::span<const StateEntry> States() { return kStates; }
std::span<const StateEvent> StateEvents() { return kStateEvents; }
std::span<const StateEvent> AlertStateEvents() { return kAlertStateEvents; }
std::span<const Action* const> Actions() { return kActions; }
std::span<const Connector* const> Connectors() { return kConnectors; }
std::span<const Setting* const> Settings() { return kSettings; }

}  // namespace catalogue

// ---- The alert table ----

namespace sb {

namespace {

using namespace catalogue;
using namespace catalogue::alerts;

constexpr AlertValue kTwitchFollowValues[] = {
    {"streamerbot_twitch_follow_user", "Follower", kTwitchLastFollower.id, read::who},
};
constexpr AlertValue kTwitchSubValues[] = {
    {"streamerbot_twitch_sub_user", "Subscriber", kTwitchLastSub.id, read::who},
    {"streamerbot_twitch_sub_tier", "Tier", kTwitchLastSubTier.id, read::subTier},
    {"streamerbot_twitch_sub_prime", "Prime (true or false)", "", read::prime},
};
constexpr AlertValue kTwitchReSubValues[] = {
    {"streamerbot_twitch_resub_user", "Subscriber", kTwitchLastResub.id, read::who},
    {"streamerbot_twitch_resub_months", "Months in total", kTwitchLastResubMonths.id, read::resubMonths},
    {"streamerbot_twitch_resub_streak", "Months in a row", "", read::streak},
    {"streamerbot_twitch_resub_tier", "Tier", "", read::subTier},
    {"streamerbot_twitch_resub_message", "Message", "", read::resubText},
};
constexpr AlertValue kTwitchGiftSubValues[] = {
    {"streamerbot_twitch_giftsub_gifter", "Gifter", kTwitchLastGifter.id, read::who},
    {"streamerbot_twitch_giftsub_recipient", "Recipient", kTwitchLastGiftRecipient.id, read::recipient},
    {"streamerbot_twitch_giftsub_tier", "Tier", "", read::subTier},
};
constexpr AlertValue kTwitchGiftBombValues[] = {
    {"streamerbot_twitch_giftbomb_user", "Gifter", kTwitchLastGiftbombUser.id, read::who},
    {"streamerbot_twitch_giftbomb_count", "Subs gifted", kTwitchLastGiftbombCount.id, read::giftCount},
    {"streamerbot_twitch_giftbomb_tier", "Tier", "", read::subTier},
};
constexpr AlertValue kTwitchRaidValues[] = {
    {"streamerbot_twitch_raid_user", "Raider", kTwitchLastRaider.id, read::raider},
    {"streamerbot_twitch_raid_viewers", "Viewers", kTwitchLastRaidViewers.id, read::viewers},
};
constexpr AlertValue kTwitchRedemptionValues[] = {
    {"streamerbot_twitch_redemption_user", "Viewer", kTwitchLastRedeemer.id, read::who},
    {"streamerbot_twitch_redemption_reward", "Reward", kTwitchLastReward.id, read::rewardTitle},
    {"streamerbot_twitch_redemption_cost", "Cost", "", read::rewardCost},
    {"streamerbot_twitch_redemption_input", "Viewer's text", "", read::userInput},
};
// The last cheer's states are the cheer row's of the event table.
constexpr AlertValue kTwitchCheerValues[] = {
    {"streamerbot_twitch_cheer_user", "Cheerer", "", read::who},
    {"streamerbot_twitch_cheer_bits", "Bits", "", read::cheerBits},
    {"streamerbot_twitch_cheer_message", "Message", "", read::cheerText},
};
constexpr AlertValue kYouTubeSuperChatValues[] = {
    {"streamerbot_youtube_superchat_user", "Sender", kYoutubeLastSuperchatUser.id, read::who},
    {"streamerbot_youtube_superchat_amount", "Amount", kYoutubeLastSuperchatAmount.id, read::paidAmount},
    {"streamerbot_youtube_superchat_message", "Message", "", read::chatText},
};
constexpr AlertValue kYouTubeSuperStickerValues[] = {
    {"streamerbot_youtube_supersticker_user", "Sender", kYoutubeLastSuperstickerUser.id, read::who},
    {"streamerbot_youtube_supersticker_amount", "Amount", kYoutubeLastSuperstickerAmount.id, read::paidAmount},
};
constexpr AlertValue kYouTubeSponsorValues[] = {
    {"streamerbot_youtube_member_user", "Member", kYoutubeLastMember.id, read::who},
    {"streamerbot_youtube_member_level", "Level", kYoutubeLastMemberLevel.id, read::level},
};
constexpr AlertValue kYouTubeMembershipGiftValues[] = {
    {"streamerbot_youtube_giftmembers_user", "Gifter", kYoutubeLastGiftmembersUser.id, read::who},
    {"streamerbot_youtube_giftmembers_count", "Memberships gifted", kYoutubeLastGiftmembersCount.id, read::giftCount},
    {"streamerbot_youtube_giftmembers_tier", "Tier", "", read::youTubeTier},
};
// The last chat message's states are the YouTube row's of the event table.
constexpr AlertValue kYouTubeMessageValues[] = {
    {"streamerbot_youtube_chat_user", "Author", "", read::who},
    {"streamerbot_youtube_chat_message", "Message", "", read::chatText},
};
constexpr AlertValue kKickFollowValues[] = {
    {"streamerbot_kick_follow_user", "Follower", kKickLastFollower.id, read::who},
};
constexpr AlertValue kKickSubValues[] = {
    {"streamerbot_kick_sub_user", "Subscriber", kKickLastSub.id, read::who},
    {"streamerbot_kick_sub_months", "Months", "", read::kickMonths},
};
constexpr AlertValue kKickResubValues[] = {
    {"streamerbot_kick_resub_user", "Subscriber", kKickLastResub.id, read::who},
    {"streamerbot_kick_resub_months", "Months", kKickLastResubMonths.id, read::kickMonths},
};
constexpr AlertValue kKickGiftSubValues[] = {
    {"streamerbot_kick_giftsub_gifter", "Gifter", kKickLastGifter.id, read::who},
    {"streamerbot_kick_giftsub_recipient", "Recipient", kKickLastGiftRecipient.id, read::recipient},
};
constexpr AlertValue kKickMassGiftValues[] = {
    {"streamerbot_kick_massgift_user", "Gifter", kKickLastMassgiftUser.id, read::who},
    {"streamerbot_kick_massgift_count", "Subs gifted", kKickLastMassgiftCount.id, read::giftCount},
};
// Today's donation states and their log line come from the event table's donation rows; Ko-fi
// donations set the same states here.
constexpr AlertValue kStreamlabsDonationValues[] = {
    {"streamerbot_donation_streamlabs_user", "Donor", "", read::streamlabsDonor},
    {"streamerbot_donation_streamlabs_amount", "Amount and currency", "", read::donationAmount},
    {"streamerbot_donation_streamlabs_message", "Message", "", read::chatText},
};
constexpr AlertValue kStreamElementsTipValues[] = {
    {"streamerbot_donation_streamelements_user", "Donor", "", read::streamElementsDonor},
    {"streamerbot_donation_streamelements_amount", "Amount and currency", "", read::donationAmount},
    {"streamerbot_donation_streamelements_message", "Message", "", read::chatText},
};
constexpr AlertValue kKofiDonationValues[] = {
    {"streamerbot_donation_kofi_user", "Donor", kDonationUser.id, read::kofiDonor},
    {"streamerbot_donation_kofi_amount", "Amount and currency", kDonationAmount.id, read::donationAmount},
    {"streamerbot_donation_kofi_message", "Message", "", read::chatText},
};
constexpr AlertValue kStreamOnlineValues[] = {{"", "", kTwitchStreamLive.id, read::live}};
constexpr AlertValue kStreamOfflineValues[] = {{"", "", kTwitchStreamLive.id, read::offline}};
constexpr AlertValue kStreamUpdateValues[] = {
    {"", "", kTwitchStreamTitle.id, read::streamTitle},
    {"", "", kTwitchStreamGame.id, read::streamGame},
};
constexpr AlertValue kViewerCountValues[] = {{"", "", kTwitchStreamViewers.id, read::viewers}};
// The stream as it happens: the other poll, prediction and hype train events are the event
// table's, fired per occurrence by the moments part.
constexpr AlertValue kPredictionLockedValues[] = {
    {"streamerbot_twitch_prediction_locked_title", "Title", "", read::title},
};
// The ad break states are the countdown's (parts/ad_breaks.hpp): the rows fire the events only.
constexpr AlertValue kAdRunValues[] = {
    {"streamerbot_twitch_ad_started_seconds", "Length (seconds)", "", read::adLength}};
constexpr AlertValue kUpcomingAdValues[] = {
    {"streamerbot_twitch_ad_upcoming_minutes", "Minutes until the ad break", "", read::adMinutes},
    {"streamerbot_twitch_ad_upcoming_seconds", "Length (seconds)", "", read::adLength},
};

using G = AlertGroup;

constexpr Alert kAlertTable[] = {
    {kSourceTwitch, "Follow", G::Twitch, "streamerbot_twitch_follow", "When a Twitch follow arrives",
     kTwitchFollowValues},
    {kSourceTwitch, "Sub", G::Twitch, "streamerbot_twitch_sub", "When a Twitch sub arrives", kTwitchSubValues},
    {kSourceTwitch, "ReSub", G::Twitch, "streamerbot_twitch_resub", "When a Twitch resub arrives", kTwitchReSubValues},
    {kSourceTwitch, "GiftSub", G::Twitch, "streamerbot_twitch_giftsub", "When a Twitch gift sub arrives",
     kTwitchGiftSubValues, read::partOfGiftBomb},
    {kSourceTwitch, "GiftBomb", G::Twitch, "streamerbot_twitch_giftbomb", "When a Twitch gift bomb arrives",
     kTwitchGiftBombValues},
    {kSourceTwitch, "Raid", G::Twitch, "streamerbot_twitch_raid", "When a Twitch raid arrives", kTwitchRaidValues},
    {kSourceTwitch, "RewardRedemption", G::Twitch, "streamerbot_twitch_redemption",
     "When a Twitch channel point reward is redeemed", kTwitchRedemptionValues},
    {kCheer.source, kCheer.type, G::Twitch, "streamerbot_twitch_cheer", "When a Twitch cheer arrives (every cheer)",
     kTwitchCheerValues},
    {kSourceYouTube, "SuperChat", G::YouTube, "streamerbot_youtube_superchat", "When a YouTube Super Chat arrives",
     kYouTubeSuperChatValues},
    {kSourceYouTube, "SuperSticker", G::YouTube, "streamerbot_youtube_supersticker",
     "When a YouTube Super Sticker arrives", kYouTubeSuperStickerValues},
    {kSourceYouTube, "NewSponsor", G::YouTube, "streamerbot_youtube_member", "When a YouTube member joins",
     kYouTubeSponsorValues},
    {kSourceYouTube, "MembershipGift", G::YouTube, "streamerbot_youtube_giftmembers",
     "When YouTube memberships are gifted", kYouTubeMembershipGiftValues},
    {kYouTubeChat.source, kYouTubeChat.type, G::YouTube, "streamerbot_youtube_chat",
     "When a YouTube chat message arrives (every message)", kYouTubeMessageValues},
    {kSourceKick, "Follow", G::Kick, "streamerbot_kick_follow", "When a Kick follow arrives", kKickFollowValues},
    {kSourceKick, "Subscription", G::Kick, "streamerbot_kick_sub", "When a Kick sub arrives", kKickSubValues},
    {kSourceKick, "Resubscription", G::Kick, "streamerbot_kick_resub", "When a Kick resub arrives", kKickResubValues},
    {kSourceKick, "GiftSubscription", G::Kick, "streamerbot_kick_giftsub", "When a Kick gift sub arrives",
     kKickGiftSubValues},
    {kSourceKick, "MassGiftSubscription", G::Kick, "streamerbot_kick_massgift", "When Kick subs are mass-gifted",
     kKickMassGiftValues},
    {kStreamlabsDonation.source, kStreamlabsDonation.type, G::Donations, "streamerbot_donation_streamlabs",
     "When a Streamlabs donation arrives (every one)", kStreamlabsDonationValues},
    {kStreamElementsTip.source, kStreamElementsTip.type, G::Donations, "streamerbot_donation_streamelements",
     "When a StreamElements tip arrives (every one)", kStreamElementsTipValues},
    {kSourceKofi, "Donation", G::Donations, "streamerbot_donation_kofi", "When a Ko-fi donation arrives",
     kKofiDonationValues},
    {kSourceTwitch, "StreamOnline", G::Stream, "", "", kStreamOnlineValues},
    {kSourceTwitch, "StreamOffline", G::Stream, "", "", kStreamOfflineValues},
    {kSourceTwitch, "StreamUpdate", G::Stream, "", "", kStreamUpdateValues},
    {kSourceTwitch, "ViewerCountUpdate", G::Stream, "", "", kViewerCountValues},
    // The stream as it happens
    {kSourceTwitch, "PredictionLocked", G::Twitch, "streamerbot_twitch_prediction_locked",
     "When a Twitch prediction is locked", kPredictionLockedValues},
    {kAdRun.source, kAdRun.type, G::Stream, "streamerbot_twitch_ad_started", "When a Twitch ad break starts",
     kAdRunValues},
    {kUpcomingAd.source, kUpcomingAd.type, G::Stream, "streamerbot_twitch_ad_upcoming",
     "When a Twitch ad break is coming", kUpcomingAdValues},
};

constexpr bool valuesFit() {
  for (const Alert& alert : kAlertTable) {
    if (alert.values.size() > kMaxAlertValues) return false;
  }
  return true;
}
static_assert(valuesFit(), "an alert reads more values than HandleAlert has slots for");

}  // namespace

std::span<const Alert> AlertTable() { return kAlertTable; }

const SubCategory& AlertSubCategory(AlertGroup group) {
  switch (group) {
    case AlertGroup::Twitch: return kSubTwitchAlerts;
    case AlertGroup::YouTube: return kSubYouTubeAlerts;
    case AlertGroup::Kick: return kSubKickAlerts;
    case AlertGroup::Donations: return kSubDonationAlerts;
    case AlertGroup::Chat: return kSubChat;
    case AlertGroup::Stream: break;
  }
  return kSubStream;
}

}  // namespace sb
