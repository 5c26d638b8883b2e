#pragma once
// What each alert value reads of an event's "data", each with its fallbacks in order; a value
// missing everywhere reads as "". The alert table (catalogue.cpp) names one per value.

#include <string>

namespace sb {

struct AlertData;

namespace read {

std::string who(const AlertData& d);
std::string raider(const AlertData& d);
std::string recipient(const AlertData& d);
std::string subTier(const AlertData& d);
std::string prime(const AlertData& d);
std::string resubMonths(const AlertData& d);
std::string streak(const AlertData& d);
std::string kickMonths(const AlertData& d);
std::string chatText(const AlertData& d);
std::string resubText(const AlertData& d);
std::string giftCount(const AlertData& d);
std::string viewers(const AlertData& d);
std::string rewardTitle(const AlertData& d);
std::string rewardCost(const AlertData& d);
std::string userInput(const AlertData& d);
std::string cheerBits(const AlertData& d);
std::string cheerText(const AlertData& d);
std::string paidAmount(const AlertData& d);
std::string level(const AlertData& d);
std::string youTubeTier(const AlertData& d);
std::string donationAmount(const AlertData& d);
std::string streamlabsDonor(const AlertData& d);
std::string streamElementsDonor(const AlertData& d);
std::string kofiDonor(const AlertData& d);
std::string live(const AlertData& d);
std::string offline(const AlertData& d);
std::string streamTitle(const AlertData& d);
std::string streamGame(const AlertData& d);
// Polls, predictions and hype trains.
std::string title(const AlertData& d);
std::string pollWinner(const AlertData& d);
std::string predictionWinner(const AlertData& d);
std::string hypeTrainLevel(const AlertData& d);
// Chat and first words.
std::string chatter(const AlertData& d);
std::string chatLine(const AlertData& d);
std::string adLength(const AlertData& d);
std::string adMinutes(const AlertData& d);

// Gift subs that a gift bomb stands for.
bool partOfGiftBomb(const AlertData& d);

}  // namespace read
}  // namespace sb
