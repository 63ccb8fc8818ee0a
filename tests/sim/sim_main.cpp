// station-sim --root DIR: builds the sandbox under DIR, plays the board
// and its devices, prints "ready" once everything is in place and stops
// cleanly on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/at32_slave.h"
#include "sim/board_power.h"
#include "sim/board_view.h"
#include "sim/card_reader_sim.h"
#include "sim/board_gpio.h"
#include "sim/control_server.h"
#include "sim/display_loader_sim.h"
#include "sim/display_sim.h"
#include "sim/ev_model.h"
#include "sim/meter_sim.h"
#include "sim/modem_at.h"
#include "sim/net_sim.h"
#include "sim/plc_board_sim.h"
#include "sim/port_control.h"
#include "sim/pty_link.h"
#include "sim/safety_watch.h"
#include "sim/sandbox_builder.h"
#include "sim/sd_card_sim.h"
#include "sim/sim_loop.h"

namespace {

// Cleared by on_signal and re-read by SimLoop::run at the top of each pass.
volatile bool g_running = true;

void on_signal(int) { g_running = false; }

// Serial ports of the board.
constexpr const char* kPorts[] = {"S1", "S2", "S3", "S6", "S7", "S8", "S9", "USB2"};

int usage() {
  std::fprintf(stderr, "usage: station-sim --root DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered, so a parent reading through a pipe gets "ready" as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string root;
  // Any argument other than "--root DIR" prints the usage and exits with 2; when --root is
  // repeated, the last value wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else {
      return usage();
    }
  }
  if (root.empty()) return usage();

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Without this, writing to a peer that has closed its end would kill the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);

  try {
    std::filesystem::create_directories(root);
    // canonical() needs the path to exist, which is why create_directories runs first; every later
    // path is built from this absolute root.
    root = std::filesystem::canonical(root).string();
    sim::build_sandbox(root);

    sim::SimLoop loop;
    sim::ControlServer control(loop, root + "/run/sim.sock");
    sim::PortMap ports;
    // ports[...] below uses only names listed in kPorts; a name missing from the map would insert
    // a null pointer and be dereferenced.
    for (const char* name : kPorts) ports[name] = std::make_unique<sim::PtyLink>(root, name);
    sim::add_port_command(control, ports);
    // The device objects hold references to the ports, the loop, control, view and at32. They are
    // declared in this scope so they outlive loop.run and are destroyed in reverse order once it
    // returns.
    sim::At32Slave at32(*ports["S3"], loop, control);
    sim::ModemAt modem(*ports["USB2"], loop, control);
    sim::DisplayLoaderSim displayLoader(*ports["S8"], loop);
    sim::DisplaySim display(*ports["S1"], loop, control, &displayLoader);
    sim::BoardGpio board(root, loop, control);
    sim::BoardView view(root, at32, loop);
    sim::MeterSim meters(*ports["S6"], loop, control, view);
    sim::CardReaderSim cardReader(*ports["S2"], loop, control);
    sim::PlcBoards plcBoards(*ports["S9"], *ports["S7"], loop, control);
    sim::SafetyWatch safety(view, loop, control);
    sim::NetworkSim network(root, control);
    sim::EvModel vehicles(root, at32, control);
    sim::BoardPower power(root, at32, control);
    sim::SdCardSim sdCard(root, control);

    // Printed only after every constructor has succeeded; a throw before this point exits with 1
    // and no "ready".
    std::printf("ready\n");
    loop.run(g_running);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "station-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
