#pragma once
// The program: start-up, the wiring of the two clients and the application callbacks.

#include <string>
#include <vector>

#include "sdk/tp/records.hpp"

namespace app {

// Run the plugin with the arguments after the program's name; returns the exit status when the
// program ends by returning (most ends go through common::ExitProcess). Called on the main thread.
int Run(const std::string& program, const std::vector<std::string>& args);

// Log one broadcast as "<device name> [<device id>]: <event>". Touch Portal reader thread.
void broadcastHandler(tp::TP_Broadcast broadcast);

}  // namespace app
