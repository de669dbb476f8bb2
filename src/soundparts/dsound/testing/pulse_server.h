// A private PulseAudio server for the tests of the native output: headless, with one null
// sink at the demo's format, reachable only through its own socket in a fresh folder, and
// unable to load anything else. The process's PULSE_SERVER, PULSE_CLIENTCONFIG and PULSE_COOKIE
// point at it while it runs, so that libpulse in the test reaches nothing else and writes
// nothing under the user's home.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace soundparts {

namespace dsound::testing {

class PulseServer {
 public:
  // Test thread. Starts the server and waits until its socket accepts (at most 10 s; the
  // server starts in well under a second). Running() says whether it came up; a machine
  // without the pulseaudio program gets false.
  PulseServer() {
    char folder[] = "/tmp/soundparts-pulse.XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    socket_ = folder_ + "/native";
    const std::string clientConf = folder_ + "/client.conf";
    std::ofstream(clientConf) << "autospawn = no\n";
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", clientConf.c_str(), 1);
    setenv("PULSE_COOKIE", (folder_ + "/cookie").c_str(), 1);
    Start();
  }
  ~PulseServer() {
    Kill();
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_CLIENTCONFIG");
    unsetenv("PULSE_COOKIE");
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool Running() const { return pid_ > 0; }
  // The server goes away (as when it crashes); its clients see their connection fail.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
  }
  // The null sink's name; its monitor source is this with ".monitor".
  static constexpr const char* kSink = "test";

 private:
  void Start() {
    const std::string home = folder_;
    const std::string socketArg = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
    const std::string sinkArg =
        std::string("module-null-sink format=s16le rate=22050 channels=2 sink_name=") + kSink;
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      // A test that dies (a sanitizer's abort) takes its server along.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() == 1) _exit(127);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", home.c_str(), 1);
      unsetenv("DISPLAY");
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no",
             "--exit-idle-time=-1", "--disallow-module-loading", "--log-target=stderr",
             "--log-level=error", ("--load=" + socketArg).c_str(), ("--load=" + sinkArg).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_ = pid;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // it ended: no such program, or it refused to start
        return;
      }
      if (Accepts()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
  }

  bool Accepts() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
  }

  std::string folder_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace dsound::testing

}  // namespace soundparts
