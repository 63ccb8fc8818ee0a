/*
 * Gives the sandbox a serial device: a pseudo-terminal whose slave is linked under root/dev, with
 * the master left to the simulated device. open_pair() creates a pair, records its slave path,
 * keeps the slave open in raw mode and returns a non-blocking master. The constructor calls it
 * once, and put_back() calls it again after pull_out() has swapped a pipe into the master's
 * descriptor number. The link is removed by pull_out() and by the destructor.
 */
#include "sim/pty_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace sim {

PtyLink::PtyLink(const std::string& root, const std::string& name) : name_(name) {
  master_ = open_pair();
  linkPath_ = root + "/dev/tty" + name;
  // Any file already at the link path, as from an earlier run, is removed first so symlink() can
  // succeed.
  unlink(linkPath_.c_str());
  if (symlink(slavePath_.c_str(), linkPath_.c_str()) != 0) {
    throw std::runtime_error("cannot link " + linkPath_);
  }
}

PtyLink::~PtyLink() { unlink(linkPath_.c_str()); }

UniqueFd PtyLink::open_pair() {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    throw std::runtime_error("cannot create a pseudo-terminal for " + name_);
  }
  char slave[128];
  // The slave name is read into 128 bytes; a longer name fails here with an exception.
  if (ptsname_r(master.get(), slave, sizeof slave) != 0) {
    throw std::runtime_error("cannot name the pseudo-terminal for " + name_);
  }
  slavePath_ = slave;
  // A failed open leaves the keeper invalid and the terminal settings untouched without raising an
  // error.
  slaveKeeper_.reset(open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slaveKeeper_.valid()) {
    termios raw{};
    tcgetattr(slaveKeeper_.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(slaveKeeper_.get(), TCSANOW, &raw);
  }
  // Non-blocking, so reads and writes on the master return at once instead of waiting.
  fcntl(master.get(), F_SETFL, fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  return master;
}

bool PtyLink::pull_out() {
  if (!present_) return false;
  int ends[2];
  // The write end is kept in idleWriter_, so the read end never reports end of file and the loop's
  // watch on the master stays quiet.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  UniqueFd reader(ends[0]);
  idleWriter_.reset(ends[1]);
  // Replacing the master closes it: the line hangs up for the station.
  if (dup3(reader.get(), master_.get(), O_CLOEXEC) < 0) {
    idleWriter_.reset();
    return false;
  }
  slaveKeeper_.reset();
  unlink(linkPath_.c_str());
  present_ = false;
  return true;
}

bool PtyLink::put_back() {
  if (present_) return false;
  try {
    UniqueFd master = open_pair();
    // dup3 closes the pipe's read end at the master's number and puts the new master there; the
    // temporary descriptor closes on leaving the block.
    if (dup3(master.get(), master_.get(), O_CLOEXEC) < 0) return false;
  } catch (const std::runtime_error&) {
    return false;
  }
  idleWriter_.reset();
  // present_ is set before relinking, so a false from symlink() still leaves the port marked
  // present.
  present_ = true;
  unlink(linkPath_.c_str());
  return symlink(slavePath_.c_str(), linkPath_.c_str()) == 0;
}

}  // namespace sim
