// A small command-line front end to the mDNS module, for trying it by hand
// and for the namespace tests:
//
//   mdns_tool register <port>   advertise until SIGINT or SIGTERM, then say goodbye
//   mdns_tool browse <seconds>  search once; one JSON object per entry on stdout
//
// "ready" on stdout means Register has returned.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mdns/browse.h"
#include "mdns/service.h"

namespace {

using namespace pelmor;

int Usage() {
  std::cerr << "usage: mdns_tool register <port> | browse <seconds>\n";
  return 2;
}

// Blocks SIGINT and SIGTERM (and SIGUSR2, used to end the waiting thread of
// a browse) in every thread, so that sigwait takes them.
sigset_t BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int Register(int port) {
  sigset_t set = BlockSignals();
  auto service = mdns::NewService();
  if (auto st = service->Register(port); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGUSR2) {
  }
  auto start = std::chrono::steady_clock::now();
  service->Shutdown();
  service->Shutdown();  // a second call must be harmless
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cout << "stopped in " << ms << " ms" << std::endl;
  return 0;
}

int Browse(double seconds) {
  sigset_t set = BlockSignals();
  std::stop_source stop;
  // SIGINT or SIGTERM ends the window early.
  std::thread signals([&set, &stop] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && sig != SIGUSR2) stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  auto entries = mdns::Browse(stop.get_token(), deadline);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  pthread_kill(signals.native_handle(), SIGUSR2);
  signals.join();
  if (!entries) {
    std::cerr << entries.error().message() << "\n";
    return 1;
  }
  for (const auto& e : *entries) {
    nlohmann::ordered_json j;
    j["instance"] = e.InstanceName;
    j["host"] = e.HostName;
    j["port"] = e.Port;
    j["txt"] = e.TextRecords;
    j["ttl"] = e.TTL;
    j["ipv4"] = nlohmann::json::array();
    for (const auto& a : e.IPv4Addresses) j["ipv4"].push_back(a.to_string());
    j["ipv6"] = nlohmann::json::array();
    for (const auto& a : e.IPv6Addresses) j["ipv6"].push_back(a.to_string());
    std::cout << j.dump() << "\n";
  }
  std::cout << "{\"elapsed_ms\":" << ms << "}" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  std::string cmd = argv[1];
  char* end = nullptr;
  if (cmd == "register") {
    long port = std::strtol(argv[2], &end, 10);
    if (*end != '\0') return Usage();
    return Register(static_cast<int>(port));
  }
  if (cmd == "browse") {
    double seconds = std::strtod(argv[2], &end);
    if (*end != '\0' || seconds < 0) return Usage();
    return Browse(seconds);
  }
  return Usage();
}
