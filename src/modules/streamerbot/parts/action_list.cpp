#include "modules/streamerbot/parts/action_list.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/session.hpp"
#include "modules/streamerbot/tp_ids.hpp"

namespace sb {

namespace {

// The id of our GetActions request.
constexpr std::string_view kGetActionsId = "getActions";

}  // namespace

ActionListPart::ActionListPart(Session& session) : m_session(session) {
  m_session.Route(std::string(kGetActionsId), [this](InboundMessage& in, std::string_view) { return reply(in); });
}

void ActionListPart::Started() { RequestActions(m_session); }

void RequestActions(Session& session) {
  session.Send(common::json::Encode(PlainRequest{"GetActions", std::string(kGetActionsId)}));
}

bool ActionListPart::reply(InboundMessage& in) {
  if (in.Head.Status != "ok") return false;
  const common::json::DecodeResult& decoded = in.ActionsDecoded;
  if (!decoded.ok()) {
    // A malformed reply must not end the plugin: keep the previous catalogue and choice list.
    common::Log("Failed to decode actions:" + decoded.error());
    return true;
  }
  const bool hideDisabled = m_session.HideDisabled();
  m_actions = std::move(in.Actions.Actions);
  auto choices = ChoicesFor(m_actions, hideDisabled);
  m_disabledActions = choices.Disabled;
  // The slider picks from the same list, so it works whatever the other settings say: its
  // choices follow the action list's in the same write.
  std::string lines;
  tp::AppendChoiceUpdate(lines, ids::kChoiceActionList, choices.Names);
  tp::AppendChoiceUpdate(lines, ids::kChoiceSliderAction, choices.Names);
  static_cast<void>(m_session.Tp().SendLines(lines));
  common::Log("Got " + std::to_string(m_actions.size()) + " SB Actions ✅ (" + std::to_string(m_disabledActions) +
              " Disabled)\n");
  return true;
}

}  // namespace sb
