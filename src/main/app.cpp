// The program: start-up, the wiring of the two clients and the application callbacks.

#include "main/app.hpp"

#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "main/ids.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/signal.hpp"
#include "main/actions.hpp"
#include "main/options.hpp"
#include "main/update_check.hpp"
#include "modules/streamerbot/client.hpp"
#include "sdk/tp/client.hpp"

namespace app {

namespace {

// The program's Streamer.bot client. Callbacks on the Touch Portal reader thread may run before
// start-up has built it, so it is stored and read whole under a lock; until then it is empty.
std::mutex g_sbMutex;
std::shared_ptr<sb::SB_Client> g_sb;

std::shared_ptr<sb::SB_Client> CurrentSb() {
  std::lock_guard lock(g_sbMutex);
  return g_sb;
}

void StoreSb(std::shared_ptr<sb::SB_Client> client) {
  std::lock_guard lock(g_sbMutex);
  g_sb = std::move(client);
}

}  // namespace

void broadcastHandler(tp::TP_Broadcast broadcast) {
  common::Log(broadcast.DeviceName + " [" + broadcast.DeviceID + "]: " + broadcast.Event + "\n");
}

void settingsHandler() {
  // Before start-up has built the client there is nothing to update: it reads the settings
  // as they stand when it is built.
  if (auto client = CurrentSb()) client->UpdateSettings();
}

void actionHandler(tp::TP_Action action) {
  RoutedAction routed = RouteAction(action);
  common::Log(routed.logLine);
  auto client = CurrentSb();
  // Before start-up has built the client, a press fails with "<failure>: not connected".
  const auto withClient = [&client](std::string_view failure, const auto& press) {
    if (!client) return common::Log(std::string(failure) + ": not connected to StreamerBot");
    press(*client);
  };
  switch (routed.kind) {
    case RoutedAction::Kind::Nothing: return;
    case RoutedAction::Kind::ClearCredits:
      return withClient("Failed to clear credits", [](sb::SB_Client& c) { c.ClearCredits(); });
    case RoutedAction::Kind::TestCredits:
      return withClient("Failed to fill the credits with test data", [](sb::SB_Client& c) { c.TestCredits(); });
    case RoutedAction::Kind::ChatMessage:
      return withClient("Failed to send a chat message", [&routed](sb::SB_Client& c) {
        c.SendChatMessage(routed.platform, routed.bot, routed.message);
      });
    case RoutedAction::Kind::CodeTrigger:
      return withClient("Failed to run a code trigger",
                        [&routed](sb::SB_Client& c) { c.RunCodeTrigger(routed.trigger, std::move(routed.args)); });
    case RoutedAction::Kind::Trigger:
      return withClient("Failed to trigger action",
                        [&routed](sb::SB_Client& c) { c.TriggerAction(std::move(routed.request)); });
  }
}

void connectorHandler(tp::ConnectorChange change) {
  if (auto client = CurrentSb()) client->MoveSlider(change);
}

int Run(const std::string& program, const std::vector<std::string>& args) {
  common::SetBinaryStdio();
  common::StartOutput();

  auto parsed = ParseOptions(program, args);
  if (parsed.exitStatus) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exitStatus;
  }

  auto owned = tp::NewClient(std::string(ids::kPluginId), parsed.options.logging);
  owned->SetSecretSettings({std::string(ids::kSettingPassword)});
  // The callbacks are in place before Connect starts the reader: a message that arrives right
  // after the pairing reply (in the same read, even) finds them.
  owned->OnBroadcast(broadcastHandler);
  owned->OnAction(actionHandler);
  owned->OnSettings(settingsHandler);
  owned->OnNotificationClicked(notifHandler);
  owned->OnConnectorChange(connectorHandler);
  if (auto connected = owned->Connect(); !connected) {
    common::Log("Could not connect to Touch Portal at " + owned->Host + ":" + owned->Port + ": " + connected.error());
    return 1;
  }
  // From here on the client lives until the process ends; other threads keep using it until then.
  tp::TPClient& tp = *owned.release();

  // Whenever the Touch Portal connection ends, the process ends with status 1, whichever
  // start-up step the main thread is waiting in.
  std::thread([] {
    common::Done().Wait();
    common::ExitProcess(1);
  }).detach();

  common::Connected().Wait();
  checkVersion(tp);

  auto client = sb::NewClient(tp);
  StoreSb(client);
  client->Connect();

  // From here on the readers do the work; the process ends through ExitProcess.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace app
