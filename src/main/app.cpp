#include "main/app.hpp"

#include <thread>

#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/signal.hpp"
#include "main/options.hpp"
#include "sdk/tp/client.hpp"

namespace app {

void broadcastHandler(tp::TP_Broadcast broadcast) {
  common::Log(broadcast.DeviceName + " [" + broadcast.DeviceID + "]: " + broadcast.Event + "\n");
}

int Run(const std::string& program, const std::vector<std::string>& args) {
  common::SetBinaryStdio();

  auto parsed = ParseOptions(program, args);
  if (parsed.exitStatus) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exitStatus;
  }

  auto tp = tp::NewClient(std::string(ids::kPluginId), parsed.options.logging);
  tp->SetSecretSettings({std::string(ids::kSettingPassword)});
  if (auto connected = tp->Connect(); !connected) {
    common::Log("Could not connect to Touch Portal at " + tp->Host + ":" + tp->Port + ": " + connected.error());
    return 1;
  }

  tp->OnBroadcast(broadcastHandler);

  // Whenever the Touch Portal connection ends, the process ends with status 1, whichever
  // start-up step the main thread is waiting in.
  std::thread([] {
    common::Done().Wait();
    common::ExitProcess(1);
  }).detach();

  common::Connected().Wait();

  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace app
