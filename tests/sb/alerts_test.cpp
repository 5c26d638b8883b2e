// Alerts: the "Alerts" setting, what each alert writes to Touch Portal for every payload shape
// Streamer.bot has used, and the subscriptions on the wire, through the real client against the
// Streamer.bot and Touch Portal stand-ins.
#include "modules/streamerbot/alerts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sbtest::BridgeTest;
using sbtest::StateLine;
using sbtest::Trigger;
using sbtest::WithAlerts;
using Lines = std::vector<std::string>;
using sbtest::States;

constexpr std::string_view kGetEvents = R"({"request":"GetEvents","id":"getEvents"})";
// The default events, then every alert's: what a server that offers everything is asked for.
constexpr std::string_view kSubscribeAll =
    R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
    R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
    R"("HypeTrainLevelUp","HypeTrainEnd","Follow","Sub","ReSub","GiftSub","GiftBomb","Raid","RewardRedemption",)"
    R"("StreamOnline","StreamOffline","StreamUpdate","ViewerCountUpdate","PredictionLocked","AdRun","UpcomingAd"],)"
    R"("YouTube":["Message","SuperChat",)"
    R"("SuperSticker","NewSponsor","MembershipGift"],"Application":["ActionAdded","ActionUpdated",)"
    R"("ActionDeleted"],"StreamElements":["Tip"],"Streamlabs":["Donation"],"General":["Custom"],)"
    R"("Kick":["Follow","Subscription","Resubscription","GiftSubscription","MassGiftSubscription"],)"
    R"("Kofi":["Donation"]}})";
// The same with only the twitch group on.
constexpr std::string_view kSubscribeTwitch =
    R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
    R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
    R"("HypeTrainLevelUp","HypeTrainEnd","Follow","Sub","ReSub","GiftSub","GiftBomb","Raid","RewardRedemption",)"
    R"("PredictionLocked"],"YouTube":["Message"],"Application":["ActionAdded","ActionUpdated","ActionDeleted"],)"
    R"("StreamElements":["Tip"],"Streamlabs":["Donation"],"General":["Custom"]}})";
// GetEvents as current servers answer it: lower-case sources, every alert listed.
constexpr std::string_view kOfferedAll =
    R"({"general":["Custom"],"twitch":["Cheer","Follow","Sub","ReSub","GiftSub","GiftBomb","Raid",)"
    R"("RewardRedemption","StreamOnline","StreamOffline","StreamUpdate","ViewerCountUpdate","PredictionLocked","AdRun",)"
    R"("UpcomingAd"],)"
    R"("youtube":["Message","SuperChat","SuperSticker","NewSponsor","MembershipGift"],"kick":["Follow",)"
    R"("Subscription","Resubscription","GiftSubscription","MassGiftSubscription"],"kofi":["Donation"]})";

// ---- The setting ----

TEST(AlertGroupsTest, CommaListInAnyCaseTrimmedWithAllAndUnknownNames) {
  using G = sb::AlertGroup;
  const auto bits = [](std::initializer_list<G> groups) {
    sb::AlertGroups set = 0;
    for (G g : groups) set = static_cast<sb::AlertGroups>(set | static_cast<sb::AlertGroups>(g));
    return set;
  };
  struct Case {
    const char* text;
    sb::AlertGroups groups;
    std::vector<std::string> unknown;
  } cases[] = {
      {"", 0, {}},
      {" , ,", 0, {}},
      {"twitch", bits({G::Twitch}), {}},
      {" Twitch ,KICK,\tdonations ", bits({G::Twitch, G::Kick, G::Donations}), {}},
      {"youtube,stream", bits({G::YouTube, G::Stream}), {}},
      {"All", sb::kAllAlertGroups, {}},
      {"all, nonsense", sb::kAllAlertGroups, {"nonsense"}},
      // Chat is outside "all", before it or after it.
      {"Chat", bits({G::Chat}), {}},
      {"all, chat", static_cast<sb::AlertGroups>(sb::kAllAlertGroups | bits({G::Chat})), {}},
      {"chat,ALL", static_cast<sb::AlertGroups>(sb::kAllAlertGroups | bits({G::Chat})), {}},
      {"twich, Stream ,Tik Tok", bits({G::Stream}), {"twich", "Tik Tok"}},
      {"twitch youtube", 0, {"twitch youtube"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> unknown;
    EXPECT_EQ(sb::ParseAlertGroups(c.text, unknown), c.groups);
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(AlertSubscriptionTest, DefaultsFirstOfferedOnlyAndNoDefaultEverUnsubscribed) {
  EXPECT_EQ(sb::AlertSubscription("Subscribe", "Subscribe", sb::kAllAlertGroups, nullptr, true), kSubscribeAll);

  // Only what the server lists; a default event stays whether listed or not.
  sb::OfferedEvents offered;
  offered.Twitch = {"follow", "Raid", "StreamOnline"};
  offered.Kick = {"Follow"};
  const auto twitchAndKick = static_cast<sb::AlertGroups>(static_cast<sb::AlertGroups>(sb::AlertGroup::Twitch) |
                                                          static_cast<sb::AlertGroups>(sb::AlertGroup::Kick));
  EXPECT_EQ(sb::AlertSubscription("Subscribe", "Subscribe", twitchAndKick, &offered, true),
            R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
            R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
            R"("HypeTrainLevelUp","HypeTrainEnd","Follow","Raid"],"YouTube":["Message"],"Application":[)"
            R"("ActionAdded","ActionUpdated","ActionDeleted"],"StreamElements":["Tip"],"Streamlabs":["Donation"],)"
            R"("General":["Custom"],"Kick":["Follow"]}})");

  // Without the defaults: what a group adds or removes on an open connection.
  const auto youTube = static_cast<sb::AlertGroups>(sb::AlertGroup::YouTube);
  EXPECT_EQ(sb::AlertSubscription("UnSubscribe", "UnSubscribe", youTube, nullptr, false),
            R"({"request":"UnSubscribe","id":"UnSubscribe","events":{"YouTube":["SuperChat","SuperSticker",)"
            R"("NewSponsor","MembershipGift"]}})");
  EXPECT_EQ(sb::AlertSubscription("UnSubscribe", "UnSubscribe", twitchAndKick, &offered, false),
            R"({"request":"UnSubscribe","id":"UnSubscribe","events":{"Twitch":["Follow","Raid"],"Kick":["Follow"]}})");
  // Nothing left: no request at all.
  const auto donations = static_cast<sb::AlertGroups>(sb::AlertGroup::Donations);
  EXPECT_EQ(sb::AlertSubscription("UnSubscribe", "UnSubscribe", donations, &offered, false), "");
}

// ---- Each alert, through the client ----

struct AlertCase {
  const char* name;
  const char* source;
  const char* type;
  std::string data;
  Lines lines;
  Lines logs = {};
};

void PrintTo(const AlertCase& c, std::ostream* os) { *os << c.name; }

const AlertCase kAlertCases[] = {
    // Twitch
    {"FollowEventSub",
     "Twitch",
     "Follow",
     R"({"user_id":"750146097","user_login":"ik1497bot","user_name":"Ik1497Bot","followed_at":"2023-02-07T23:59:02Z"})",
     {StateLine("streamerbot_twitch_last_follower", "Ik1497Bot"),
      Trigger("streamerbot_twitch_follow", {{"streamerbot_twitch_follow_user", "Ik1497Bot"}})}},
    {"Follow2022",
     "Twitch",
     "Follow",
     R"({"userId":"1","userName":"ann","displayName":"Ann","isTest":false})",
     {StateLine("streamerbot_twitch_last_follower", "Ann"),
      Trigger("streamerbot_twitch_follow", {{"streamerbot_twitch_follow_user", "Ann"}})}},
    {"SubCurrent",
     "Twitch",
     "Sub",
     R"({"user":{"id":"1","login":"ann","name":"Ann","type":"twitch","role":1,"badges":[],"subscribed":true},)"
     R"("messageId":"m","isTest":false,"sub_tier":"1000","is_prime":true,"duration_months":1})",
     {StateLine("streamerbot_twitch_last_sub", "Ann"), StateLine("streamerbot_twitch_last_sub_tier", "1000"),
      Trigger("streamerbot_twitch_sub", {{"streamerbot_twitch_sub_user", "Ann"},
                                         {"streamerbot_twitch_sub_tier", "1000"},
                                         {"streamerbot_twitch_sub_prime", "true"}})}},
    {"Sub2023",
     "Twitch",
     "Sub",
     R"({"subTier":2,"color":"#fff","emotes":[],"badges":[],"message":"hi","userId":"1","userName":"ann",)"
     R"("displayName":"Ann","role":1,"isTest":false})",
     {StateLine("streamerbot_twitch_last_sub", "Ann"), StateLine("streamerbot_twitch_last_sub_tier", "2"),
      Trigger("streamerbot_twitch_sub", {{"streamerbot_twitch_sub_user", "Ann"},
                                         {"streamerbot_twitch_sub_tier", "2"},
                                         {"streamerbot_twitch_sub_prime", ""}})}},
    {"ReSubCurrent",
     "Twitch",
     "ReSub",
     R"({"user":{"name":"Bo"},"cumulativeMonths":12,"durationMonths":1,"streakMonths":3,"subTier":"2000",)"
     R"("isPrime":false,"isGift":false,"gifter":null,"text":"a year!","parts":[{"type":"text","text":"a year!"}]})",
     {StateLine("streamerbot_twitch_last_resub", "Bo"), StateLine("streamerbot_twitch_last_resub_months", "12"),
      Trigger("streamerbot_twitch_resub", {{"streamerbot_twitch_resub_user", "Bo"},
                                           {"streamerbot_twitch_resub_months", "12"},
                                           {"streamerbot_twitch_resub_streak", "3"},
                                           {"streamerbot_twitch_resub_tier", "2000"},
                                           {"streamerbot_twitch_resub_message", "a year!"}})}},
    {"ReSub2023",
     "Twitch",
     "ReSub",
     R"({"cumulativeMonths":5,"shareStreak":true,"streakMonths":2,"subTier":3,"message":"hello","userId":"2",)"
     R"("userName":"bo","displayName":"Bo","role":1,"isTest":false})",
     {StateLine("streamerbot_twitch_last_resub", "Bo"), StateLine("streamerbot_twitch_last_resub_months", "5"),
      Trigger("streamerbot_twitch_resub", {{"streamerbot_twitch_resub_user", "Bo"},
                                           {"streamerbot_twitch_resub_months", "5"},
                                           {"streamerbot_twitch_resub_streak", "2"},
                                           {"streamerbot_twitch_resub_tier", "3"},
                                           {"streamerbot_twitch_resub_message", "hello"}})}},
    {"GiftSubCurrent",
     "Twitch",
     "GiftSub",
     R"({"user":{"name":"Gi"},"recipient":{"id":"2","login":"re","name":"Re","type":"twitch"},"durationMonths":1,)"
     R"("cumlativeTotal":5,"subTier":"1000","communityGiftId":null,"fromCommunitySubGift":false})",
     {StateLine("streamerbot_twitch_last_gifter", "Gi"), StateLine("streamerbot_twitch_last_gift_recipient", "Re"),
      Trigger("streamerbot_twitch_giftsub", {{"streamerbot_twitch_giftsub_gifter", "Gi"},
                                             {"streamerbot_twitch_giftsub_recipient", "Re"},
                                             {"streamerbot_twitch_giftsub_tier", "1000"}})}},
    {"GiftSub2023",
     "Twitch",
     "GiftSub",
     R"({"isAnonymous":false,"totalSubsGifted":3,"monthsGifted":1,"fromSubBomb":false,"subBombCount":0,)"
     R"("recipientUserId":"2","recipientUsername":"re","recipientDisplayName":"Re","subTier":1,"userName":"gi",)"
     R"("displayName":"Gi"})",
     {StateLine("streamerbot_twitch_last_gifter", "Gi"), StateLine("streamerbot_twitch_last_gift_recipient", "Re"),
      Trigger("streamerbot_twitch_giftsub", {{"streamerbot_twitch_giftsub_gifter", "Gi"},
                                             {"streamerbot_twitch_giftsub_recipient", "Re"},
                                             {"streamerbot_twitch_giftsub_tier", "1"}})}},
    // A bomb's own gift subs: the bomb's event stands for them.
    {"GiftSubOfABombCurrent",
     "Twitch",
     "GiftSub",
     R"({"user":{"name":"Gi"},"recipient":{"name":"Re"},"subTier":"1000","communityGiftId":"c",)"
     R"("fromCommunitySubGift":true,"communitySubGiftCount":5})",
     {}},
    {"GiftSubOfABomb2023",
     "Twitch",
     "GiftSub",
     R"({"fromSubBomb":true,"subBombCount":5,"recipientDisplayName":"Re","subTier":1,"displayName":"Gi"})",
     {}},
    {"GiftBombCurrent",
     "Twitch",
     "GiftBomb",
     R"({"user":{"name":"Gi"},"id":"b","total":5,"cumulative_total":null,"sub_tier":"1000",)"
     R"("recipients":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"}]})",
     {StateLine("streamerbot_twitch_last_giftbomb_user", "Gi"),
      StateLine("streamerbot_twitch_last_giftbomb_count", "5"),
      Trigger("streamerbot_twitch_giftbomb", {{"streamerbot_twitch_giftbomb_user", "Gi"},
                                              {"streamerbot_twitch_giftbomb_count", "5"},
                                              {"streamerbot_twitch_giftbomb_tier", "1000"}})}},
    {"GiftBomb2023",
     "Twitch",
     "GiftBomb",
     R"({"isAnonymous":false,"gifts":10,"totalGifts":10,"subTier":1,"userId":"695682330","userName":"ik1497",)"
     R"("displayName":"ik1497","role":0,"isTest":false})",
     {StateLine("streamerbot_twitch_last_giftbomb_user", "ik1497"),
      StateLine("streamerbot_twitch_last_giftbomb_count", "10"),
      Trigger("streamerbot_twitch_giftbomb", {{"streamerbot_twitch_giftbomb_user", "ik1497"},
                                              {"streamerbot_twitch_giftbomb_count", "10"},
                                              {"streamerbot_twitch_giftbomb_tier", "1"}})}},
    {"RaidEventSub",
     "Twitch",
     "Raid",
     R"({"from_broadcaster_user_id":"1","from_broadcaster_user_login":"rai","from_broadcaster_user_name":"Rai",)"
     R"("to_broadcaster_user_name":"Me","viewers":42})",
     {StateLine("streamerbot_twitch_last_raider", "Rai"), StateLine("streamerbot_twitch_last_raid_viewers", "42"),
      Trigger("streamerbot_twitch_raid",
              {{"streamerbot_twitch_raid_user", "Rai"}, {"streamerbot_twitch_raid_viewers", "42"}})}},
    {"Raid2023",
     "Twitch",
     "Raid",
     R"({"viewerCount":69,"profileImage":"test.png","userId":"695682330","userName":"ik1497","displayName":"ik1497",)"
     R"("role":0,"isTest":true})",
     {StateLine("streamerbot_twitch_last_raider", "ik1497"), StateLine("streamerbot_twitch_last_raid_viewers", "69"),
      Trigger("streamerbot_twitch_raid",
              {{"streamerbot_twitch_raid_user", "ik1497"}, {"streamerbot_twitch_raid_viewers", "69"}})}},
    {"RedemptionCurrent",
     "Twitch",
     "RewardRedemption",
     R"({"id":"e80d","user_id":"1","user_login":"vi","user_name":"Vi","user_input":"play it","status":"unfulfilled",)"
     R"("reward":{"id":"r","title":"Song request","cost":500,"prompt":"p"},"redeemed_at":"t"})",
     {StateLine("streamerbot_twitch_last_redeemer", "Vi"), StateLine("streamerbot_twitch_last_reward", "Song request"),
      Trigger("streamerbot_twitch_redemption", {{"streamerbot_twitch_redemption_user", "Vi"},
                                                {"streamerbot_twitch_redemption_reward", "Song request"},
                                                {"streamerbot_twitch_redemption_cost", "500"},
                                                {"streamerbot_twitch_redemption_input", "play it"}})}},
    {"Redemption2022",
     "Twitch",
     "RewardRedemption",
     R"({"rewardId":"r","title":"Hydrate","cost":100,"displayName":"Vi","userName":"vi"})",
     {StateLine("streamerbot_twitch_last_redeemer", "Vi"), StateLine("streamerbot_twitch_last_reward", "Hydrate"),
      Trigger("streamerbot_twitch_redemption", {{"streamerbot_twitch_redemption_user", "Vi"},
                                                {"streamerbot_twitch_redemption_reward", "Hydrate"},
                                                {"streamerbot_twitch_redemption_cost", "100"},
                                                {"streamerbot_twitch_redemption_input", ""}})}},
    // Today's cheer states first, then the cheer's event.
    {"CheerWithMessageObject",
     "Twitch",
     "Cheer",
     R"({"message":{"displayName":"Bin","bits":7,"message":"Cheer7 hi"}})",
     {StateLine("twitch_last_cheer", "Bin"), StateLine("twitch_cheer_amount", "7"),
      Trigger("streamerbot_twitch_cheer", {{"streamerbot_twitch_cheer_user", "Bin"},
                                           {"streamerbot_twitch_cheer_bits", "7"},
                                           {"streamerbot_twitch_cheer_message", "Cheer7 hi"}})}},
    {"CheerNewer",
     "Twitch",
     "Cheer",
     R"({"user":{"name":"Bin"},"bits":100,"message":{"displayName":"Bin","bits":100,"message":"Cheer100"}})",
     {StateLine("twitch_last_cheer", "Bin"), StateLine("twitch_cheer_amount", "100"),
      Trigger("streamerbot_twitch_cheer", {{"streamerbot_twitch_cheer_user", "Bin"},
                                           {"streamerbot_twitch_cheer_bits", "100"},
                                           {"streamerbot_twitch_cheer_message", "Cheer100"}})}},
    // YouTube
    {"SuperChat",
     "YouTube",
     "SuperChat",
     R"({"message":"Great stream","currencyCode":"USD","microAmount":1000000,"amount":"$1.00","tier":1,)"
     R"("eventId":"e","user":{"id":"u","name":"Yo","isOwner":false},"publishedAt":"t"})",
     {StateLine("streamerbot_youtube_last_superchat_user", "Yo"),
      StateLine("streamerbot_youtube_last_superchat_amount", "$1.00"),
      Trigger("streamerbot_youtube_superchat", {{"streamerbot_youtube_superchat_user", "Yo"},
                                                {"streamerbot_youtube_superchat_amount", "$1.00"},
                                                {"streamerbot_youtube_superchat_message", "Great stream"}})}},
    {"SuperSticker",
     "YouTube",
     "SuperSticker",
     R"({"amount":"$2.00","microAmount":2000000,"currencyCode":"USD","stickerId":"s","user":{"name":"Yo"}})",
     {StateLine("streamerbot_youtube_last_supersticker_user", "Yo"),
      StateLine("streamerbot_youtube_last_supersticker_amount", "$2.00"),
      Trigger("streamerbot_youtube_supersticker", {{"streamerbot_youtube_supersticker_user", "Yo"},
                                                   {"streamerbot_youtube_supersticker_amount", "$2.00"}})}},
    {"NewSponsor",
     "YouTube",
     "NewSponsor",
     R"({"levelName":"Gold","isUpgrade":false,"user":{"name":"Yo"}})",
     {StateLine("streamerbot_youtube_last_member", "Yo"), StateLine("streamerbot_youtube_last_member_level", "Gold"),
      Trigger("streamerbot_youtube_member",
              {{"streamerbot_youtube_member_user", "Yo"}, {"streamerbot_youtube_member_level", "Gold"}})}},
    {"MembershipGift",
     "YouTube",
     "MembershipGift",
     R"({"count":5,"tier":"Gold","user":{"name":"Yo"}})",
     {StateLine("streamerbot_youtube_last_giftmembers_user", "Yo"),
      StateLine("streamerbot_youtube_last_giftmembers_count", "5"),
      Trigger("streamerbot_youtube_giftmembers", {{"streamerbot_youtube_giftmembers_user", "Yo"},
                                                  {"streamerbot_youtube_giftmembers_count", "5"},
                                                  {"streamerbot_youtube_giftmembers_tier", "Gold"}})}},
    {"YouTubeChat",
     "YouTube",
     "Message",
     R"({"message":"hello","user":{"id":"u","name":"Yo"}})",
     {StateLine("youtube_last_chat_user", "Yo"), StateLine("youtube_last_chat_msg", "hello"),
      Trigger("streamerbot_youtube_chat",
              {{"streamerbot_youtube_chat_user", "Yo"}, {"streamerbot_youtube_chat_message", "hello"}})}},
    // Kick
    {"KickFollow",
     "Kick",
     "Follow",
     R"({"user":{"id":"1","login":"kay","name":"Kay","role":1},"timestamp":"t"})",
     {StateLine("streamerbot_kick_last_follower", "Kay"),
      Trigger("streamerbot_kick_follow", {{"streamerbot_kick_follow_user", "Kay"}})}},
    {"KickSub",
     "Kick",
     "Subscription",
     R"({"user":{"name":"Kay"},"duration":1,"subscribedAt":"t","isTest":false})",
     {StateLine("streamerbot_kick_last_sub", "Kay"),
      Trigger("streamerbot_kick_sub", {{"streamerbot_kick_sub_user", "Kay"}, {"streamerbot_kick_sub_months", "1"}})}},
    {"KickResubWithDuration",
     "Kick",
     "Resubscription",
     R"({"user":{"name":"Kay"},"duration":6})",
     {StateLine("streamerbot_kick_last_resub", "Kay"), StateLine("streamerbot_kick_last_resub_months", "6"),
      Trigger("streamerbot_kick_resub",
              {{"streamerbot_kick_resub_user", "Kay"}, {"streamerbot_kick_resub_months", "6"}})}},
    {"KickResubWithMonthsSubscribed",
     "Kick",
     "Resubscription",
     R"({"user":{"name":"Kay"},"monthsSubscribed":7})",
     {StateLine("streamerbot_kick_last_resub", "Kay"), StateLine("streamerbot_kick_last_resub_months", "7"),
      Trigger("streamerbot_kick_resub",
              {{"streamerbot_kick_resub_user", "Kay"}, {"streamerbot_kick_resub_months", "7"}})}},
    {"KickGiftSub",
     "Kick",
     "GiftSubscription",
     R"({"isAnonymous":false,"user":{"name":"Kay"},"recipient":{"name":"Ree"},"subscribedAt":"t"})",
     {StateLine("streamerbot_kick_last_gifter", "Kay"), StateLine("streamerbot_kick_last_gift_recipient", "Ree"),
      Trigger("streamerbot_kick_giftsub",
              {{"streamerbot_kick_giftsub_gifter", "Kay"}, {"streamerbot_kick_giftsub_recipient", "Ree"}})}},
    {"KickMassGift",
     "Kick",
     "MassGiftSubscription",
     R"({"isAnonymous":false,"user":{"name":"Kay"},"recipients":[{"name":"a"},{"name":"b"},{"name":"c"}]})",
     {StateLine("streamerbot_kick_last_massgift_user", "Kay"), StateLine("streamerbot_kick_last_massgift_count", "3"),
      Trigger("streamerbot_kick_massgift",
              {{"streamerbot_kick_massgift_user", "Kay"}, {"streamerbot_kick_massgift_count", "3"}})}},
    // Donations: today's states and log line, then the event.
    {"Streamlabs",
     "Streamlabs",
     "Donation",
     R"({"from":"Don","amount":5.5,"currency":"USD","message":"gg"})",
     {StateLine("donation_user", "Don"), StateLine("donation_amount", "5.5 USD"),
      Trigger("streamerbot_donation_streamlabs", {{"streamerbot_donation_streamlabs_user", "Don"},
                                                  {"streamerbot_donation_streamlabs_amount", "5.5 USD"},
                                                  {"streamerbot_donation_streamlabs_message", "gg"}})},
     {"Don donated 5.5 USD [Streamlabs]\n"}},
    {"StreamElements",
     "StreamElements",
     "Tip",
     R"({"username":"Tip","amount":3,"currency":"EUR","message":"hey"})",
     {StateLine("donation_user", "Tip"), StateLine("donation_amount", "3 EUR"),
      Trigger("streamerbot_donation_streamelements", {{"streamerbot_donation_streamelements_user", "Tip"},
                                                      {"streamerbot_donation_streamelements_amount", "3 EUR"},
                                                      {"streamerbot_donation_streamelements_message", "hey"}})},
     {"Tip donated 3 EUR [StreamElements]\n"}},
    {"Kofi",
     "Kofi",
     "Donation",
     R"({"messageId":"m","timestamp":"t","from":"Ko","isPublic":true,"message":"thanks","amount":10,"currency":"GBP"})",
     {StateLine("donation_user", "Ko"), StateLine("donation_amount", "10 GBP"),
      Trigger("streamerbot_donation_kofi", {{"streamerbot_donation_kofi_user", "Ko"},
                                            {"streamerbot_donation_kofi_amount", "10 GBP"},
                                            {"streamerbot_donation_kofi_message", "thanks"}})}},
    // Stream status: states only.
    {"StreamOnline",
     "Twitch",
     "StreamOnline",
     R"({"startedAt":"t","game":"Celeste"})",
     {StateLine("streamerbot_twitch_stream_live", "true")}},
    {"StreamOffline",
     "Twitch",
     "StreamOffline",
     R"({"id":"40467781272","type":"live","started_at":"t"})",
     {StateLine("streamerbot_twitch_stream_live", "false")}},
    {"StreamUpdate",
     "Twitch",
     "StreamUpdate",
     R"({"channelId":"1","channel":"c","status":"Speedrun","oldStatus":"Chat","oldGame":{"id":"1","name":"Chatting"},)"
     R"("game":{"id":"2","name":"Celeste"}})",
     {StateLine("streamerbot_twitch_stream_title", "Speedrun"),
      StateLine("streamerbot_twitch_stream_game", "Celeste")}},
    {"ViewerCount",
     "Twitch",
     "ViewerCountUpdate",
     R"({"viewers":321})",
     {StateLine("streamerbot_twitch_stream_viewers", "321")}},
    // Missing and wrong-typed members are empty texts, or give way to the next place.
    {"FollowWithNoName",
     "Twitch",
     "Follow",
     R"({"followed_at":"t"})",
     {StateLine("streamerbot_twitch_last_follower", ""),
      Trigger("streamerbot_twitch_follow", {{"streamerbot_twitch_follow_user", ""}})}},
    {"FollowWithoutData",
     "Twitch",
     "Follow",
     "",
     {StateLine("streamerbot_twitch_last_follower", ""),
      Trigger("streamerbot_twitch_follow", {{"streamerbot_twitch_follow_user", ""}})}},
    {"FollowWithTextData",
     "Twitch",
     "Follow",
     R"("Ann")",
     {StateLine("streamerbot_twitch_last_follower", ""),
      Trigger("streamerbot_twitch_follow", {{"streamerbot_twitch_follow_user", ""}})}},
    {"RaidWithWrongTypes",
     "Twitch",
     "Raid",
     R"({"from_broadcaster_user_name":5,"displayName":"Rai","viewers":"many","viewerCount":12})",
     {StateLine("streamerbot_twitch_last_raider", "Rai"), StateLine("streamerbot_twitch_last_raid_viewers", "12"),
      Trigger("streamerbot_twitch_raid",
              {{"streamerbot_twitch_raid_user", "Rai"}, {"streamerbot_twitch_raid_viewers", "12"}})}},
    {"SubWithWrongTypes",
     "Twitch",
     "Sub",
     R"({"user":"Ann","displayName":"Ann2","sub_tier":true,"is_prime":"yes"})",
     {StateLine("streamerbot_twitch_last_sub", "Ann2"), StateLine("streamerbot_twitch_last_sub_tier", ""),
      Trigger("streamerbot_twitch_sub", {{"streamerbot_twitch_sub_user", "Ann2"},
                                         {"streamerbot_twitch_sub_tier", ""},
                                         {"streamerbot_twitch_sub_prime", ""}})}},
    {"RedemptionWithWrongTypes",
     "Twitch",
     "RewardRedemption",
     R"({"user_name":["Vi"],"reward":"Hydrate","cost":{"n":1},"user_input":null})",
     {StateLine("streamerbot_twitch_last_redeemer", ""), StateLine("streamerbot_twitch_last_reward", ""),
      Trigger("streamerbot_twitch_redemption", {{"streamerbot_twitch_redemption_user", ""},
                                                {"streamerbot_twitch_redemption_reward", ""},
                                                {"streamerbot_twitch_redemption_cost", ""},
                                                {"streamerbot_twitch_redemption_input", ""}})}},
    {"KickMassGiftWithoutRecipients",
     "Kick",
     "MassGiftSubscription",
     R"({"user":{"name":null},"recipients":{}})",
     {StateLine("streamerbot_kick_last_massgift_user", ""), StateLine("streamerbot_kick_last_massgift_count", ""),
      Trigger("streamerbot_kick_massgift",
              {{"streamerbot_kick_massgift_user", ""}, {"streamerbot_kick_massgift_count", ""}})}},
    {"StreamUpdateWithGameText",
     "Twitch",
     "StreamUpdate",
     R"({"title":"Speedrun","game":"Celeste"})",
     {StateLine("streamerbot_twitch_stream_title", "Speedrun"),
      StateLine("streamerbot_twitch_stream_game", "Celeste")}},
};

// A client with every alert group on, its alert subscription done; events go to it one by one.
class AlertsTest : public BridgeTest {
 protected:
  AlertsTest() { m_passOverHealth = true; }
  void Connect(std::string_view alerts = "all") {
    m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::List, std::string(kOfferedAll));
    ConnectAndGreet(WithAlerts(m_sbFake.Port(), alerts));
    ASSERT_EQ(NextRequest(), kGetEvents);
  }
  std::size_t LogCount() const { return m_log.Lines().size(); }
  Lines LogsSince(std::size_t count) const {
    Lines logs = m_log.Lines();
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(count));
    return logs;
  }
};

class AlertCaseTest : public AlertsTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(AlertCaseTest, WritesTheLastStatesThenOneEvent) {
  const AlertCase& c = GetParam();
  Connect();
  ASSERT_EQ(NextRequest(), kSubscribeAll);
  ASSERT_TRUE(m_log.WaitFor("Subscribed to SB events ✅\n", 2));
  const std::size_t logsBefore = LogCount();
  ASSERT_TRUE(m_sbFake.SendEvent(c.source, c.type, c.data));
  EXPECT_EQ(LinesUntilSync(), c.lines);
  Lines logs = LogsSince(logsBefore);
  ASSERT_FALSE(logs.empty());
  logs.pop_back();  // the sync event's
  EXPECT_EQ(logs, c.logs);
  EXPECT_EQ(m_log.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Alerts, AlertCaseTest, ::testing::ValuesIn(kAlertCases),
                         [](const ::testing::TestParamInfo<AlertCase>& param) { return param.param.name; });

TEST_F(AlertsTest, IdenticalAlertsFireOneEventEach) {
  Connect();
  ASSERT_EQ(NextRequest(), kSubscribeAll);
  const std::string follow = R"({"user_name":"Ann"})";
  const std::string cheer = R"({"message":{"displayName":"Bin","bits":100,"message":"hi"}})";
  for (const auto* data : {&follow, &follow, &cheer, &cheer}) {
    ASSERT_TRUE(m_sbFake.SendEvent("Twitch", data == &follow ? "Follow" : "Cheer", *data));
  }
  const std::string followState = StateLine("streamerbot_twitch_last_follower", "Ann");
  const std::string followEvent = Trigger("streamerbot_twitch_follow", {{"streamerbot_twitch_follow_user", "Ann"}});
  const std::string cheerEvent = Trigger("streamerbot_twitch_cheer", {{"streamerbot_twitch_cheer_user", "Bin"},
                                                                      {"streamerbot_twitch_cheer_bits", "100"},
                                                                      {"streamerbot_twitch_cheer_message", "hi"}});
  EXPECT_EQ(LinesUntilSync(),
            (Lines{followState, followEvent, followState, followEvent, StateLine("twitch_last_cheer", "Bin"),
                   StateLine("twitch_cheer_amount", "100"), cheerEvent, StateLine("twitch_last_cheer", "Bin"),
                   StateLine("twitch_cheer_amount", "100"), cheerEvent}));
}

TEST_F(AlertsTest, GroupsThatAreOffWriteNothingNewAndTodaysStatesStay) {
  Connect("twitch");
  ASSERT_EQ(NextRequest(), kSubscribeTwitch);
  ASSERT_TRUE(m_sbFake.SendEvent("Kick", "Follow", R"({"user":{"name":"Kay"}})"));
  ASSERT_TRUE(m_sbFake.SendEvent("YouTube", "SuperChat", R"({"user":{"name":"Yo"},"amount":"$1"})"));
  ASSERT_TRUE(m_sbFake.SendEvent("YouTube", "Message", R"({"message":"hi","user":{"name":"Yo"}})"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "StreamOnline", "{}"));
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "Follow", R"({"user_name":"Ann"})"));
  EXPECT_EQ(LinesUntilSync(),
            (Lines{StateLine("youtube_last_chat_user", "Yo"), StateLine("youtube_last_chat_msg", "hi"),
                   StateLine("streamerbot_twitch_last_follower", "Ann"),
                   Trigger("streamerbot_twitch_follow", {{"streamerbot_twitch_follow_user", "Ann"}})}));
  // A Twitch type of a group that is off is shown as any type we did not ask for.
  EXPECT_EQ(m_log.Stdout(), R"({"timeStamp":"2024-03-09T21:32:04.4588947-05:00","event":{"source":"Twitch",)"
                            R"("type":"StreamOnline"},"data":{}})"
                            "\n");
}

// ---- Subscriptions on the wire ----

TEST_F(AlertsTest, GetEventsListNarrowsTheSecondSubscribe) {
  m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::List,
                          R"({"Twitch":["Cheer","Follow","Raid"],"Kick":["Follow"],"General":["Custom"]})");
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "twitch,kick,youtube"));
  EXPECT_EQ(NextRequest(), kGetEvents);
  EXPECT_EQ(NextRequest(),
            R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
            R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
            R"("HypeTrainLevelUp","HypeTrainEnd","Follow","Raid"],"YouTube":["Message"],"Application":[)"
            R"("ActionAdded","ActionUpdated","ActionDeleted"],"StreamElements":["Tip"],"Streamlabs":["Donation"],)"
            R"("General":["Custom"],"Kick":["Follow"]}})");
  ASSERT_TRUE(m_log.WaitFor("Subscribed to SB events ✅\n", 2));
}

TEST_F(AlertsTest, RefusedOrUnansweredGetEventsAsksForEveryAlert) {
  m_limits.emplace().getEventsTimeout = 500ms;
  m_limits->reconnectSecond = 100ms;
  m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::Refuse);
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "twitch"));
  EXPECT_EQ(NextRequest(), kGetEvents);
  EXPECT_EQ(NextRequest(), kSubscribeTwitch);
  EXPECT_TRUE(m_log.WaitFor("StreamerBot refused request getEvents: Request not allowed\n"));

  // A server that never answers: after the time limit, the same request.
  m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::Silent);
  m_sbFake.Drop();
  EXPECT_EQ(NextRequest(), sbtest::kSubscribe);
  EXPECT_EQ(NextRequest(), sbtest::kGetActions);
  EXPECT_EQ(NextRequest(), kGetEvents);
  EXPECT_EQ(NextRequest(), kSubscribeTwitch);
  EXPECT_TRUE(m_log.WaitFor("StreamerBot did not answer GetEvents within 0.5 seconds: asking for every alert\n"));
}

TEST_F(AlertsTest, GroupsTurnedOnAndOffApplyOnTheOpenConnectionAndAfterAReconnect) {
  m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::List, std::string(kOfferedAll));
  // No group: the greeting is today's, byte for byte, and nothing follows it.
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), ""));
  EXPECT_EQ(LinesUntilSync(), Lines{});
  const std::size_t received = m_sbFake.Received().size();

  const auto settings = [&](std::string_view alerts) { ChangeSettings(WithAlerts(m_sbFake.Port(), alerts)); };
  settings("twitch");
  EXPECT_EQ(NextRequest(), kGetEvents);
  EXPECT_EQ(NextRequest(), kSubscribeTwitch);
  settings("Twitch, YouTube");
  EXPECT_EQ(NextRequest(), R"({"request":"Subscribe","id":"Subscribe","events":{"YouTube":["SuperChat",)"
                           R"("SuperSticker","NewSponsor","MembershipGift"]}})");
  // The same groups again: nothing to send.
  settings("youtube,twitch");
  settings("youtube");
  // Cheer stays: it is a default event.
  EXPECT_EQ(NextRequest(), R"({"request":"UnSubscribe","id":"UnSubscribe","events":{"Twitch":["Follow",)"
                           R"("Sub","ReSub","GiftSub","GiftBomb","Raid","RewardRedemption","PredictionLocked"]}})");
  ASSERT_TRUE(m_sbFake.SendEvent("Twitch", "Follow", R"({"user_name":"Ann"})"));
  ASSERT_TRUE(m_sbFake.SendEvent("YouTube", "NewSponsor", R"({"levelName":"Gold","user":{"name":"Yo"}})"));
  EXPECT_EQ(LinesUntilSync(),
            (Lines{StateLine("streamerbot_youtube_last_member", "Yo"),
                   StateLine("streamerbot_youtube_last_member_level", "Gold"),
                   Trigger("streamerbot_youtube_member", {{"streamerbot_youtube_member_user", "Yo"},
                                                          {"streamerbot_youtube_member_level", "Gold"}})}));

  // After a reconnect: today's greeting, then the groups that are on.
  m_sbFake.Drop();
  EXPECT_EQ(NextRequest(), sbtest::kSubscribe);
  EXPECT_EQ(NextRequest(), sbtest::kGetActions);
  EXPECT_EQ(NextRequest(), kGetEvents);
  EXPECT_EQ(NextRequest(),
            R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated","PollCompleted",)"
            R"("PollTerminated","PredictionCreated","PredictionCompleted","PredictionCanceled","HypeTrainStart",)"
            R"("HypeTrainLevelUp","HypeTrainEnd"],"YouTube":["Message","SuperChat","SuperSticker","NewSponsor",)"
            R"("MembershipGift"],"Application":["ActionAdded","ActionUpdated","ActionDeleted"],"StreamElements":[)"
            R"("Tip"],"Streamlabs":["Donation"],"General":["Custom"]}})");
  settings("");
  EXPECT_EQ(NextRequest(), R"({"request":"UnSubscribe","id":"UnSubscribe","events":{"YouTube":[)"
                           R"("SuperChat","SuperSticker","NewSponsor","MembershipGift"]}})");
  // Nothing else went out: no request for a change that changed nothing.
  LinesUntilSync();
  auto all = m_sbFake.Received();
  // The session counters' requests are another matter.
  std::erase_if(all, [](const std::string& m) { return m.rfind(R"({"request":"GetCredits")", 0) == 0; });
  // Nine, and the two requests that read the health of each of the two sessions.
  EXPECT_EQ(all.size(), received + 9 + 4);
}

TEST_F(AlertsTest, UnknownGroupNamesAreLoggedOnceAndTheOthersApply) {
  m_sbFake.SetEventsReply(peers::StreamerBot::EventsReply::List, std::string(kOfferedAll));
  ConnectAndGreet(WithAlerts(m_sbFake.Port(), "Twitch, tiktok,Trovo "));
  EXPECT_EQ(NextRequest(), kGetEvents);
  EXPECT_EQ(NextRequest(), kSubscribeTwitch);
  const std::string line =
      "The \"Alerts\" setting names no alert group tiktok, Trovo (known: twitch, youtube, kick, donations, stream, "
      "all); "
      "the others apply\n";
  ChangeSettings(WithAlerts(m_sbFake.Port(), "Twitch, tiktok,Trovo "));
  EXPECT_EQ(m_log.Count(line), 1u);
  ChangeSettings(WithAlerts(m_sbFake.Port(), "twitch"));
  ChangeSettings(WithAlerts(m_sbFake.Port(), "tiktok, twitch"));
  EXPECT_EQ(m_log.Count("The \"Alerts\" setting names no alert group tiktok (known: twitch, youtube, kick, "
                        "donations, stream, all); the others apply\n"),
            1u);
}

}  // namespace
