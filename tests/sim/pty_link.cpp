#include "sim/pty_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace sim {

PtyLink::PtyLink(const std::string& root, const std::string& name) : name_(name) {
  master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) {
    throw std::runtime_error("cannot create a pseudo-terminal for " + name);
  }
  char slave[128];
  if (ptsname_r(master_.get(), slave, sizeof slave) != 0) {
    throw std::runtime_error("cannot name the pseudo-terminal for " + name);
  }
  slavePath_ = slave;
  slaveKeeper_.reset(open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slaveKeeper_.valid()) {
    termios raw{};
    tcgetattr(slaveKeeper_.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(slaveKeeper_.get(), TCSANOW, &raw);
  }
  fcntl(master_.get(), F_SETFL, fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
  linkPath_ = root + "/dev/tty" + name;
  unlink(linkPath_.c_str());
  if (symlink(slave, linkPath_.c_str()) != 0) {
    throw std::runtime_error("cannot link " + linkPath_);
  }
}

PtyLink::~PtyLink() { unlink(linkPath_.c_str()); }

}  // namespace sim
