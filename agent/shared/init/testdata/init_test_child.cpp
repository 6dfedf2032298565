// A stand-in plugin for the supervisor's and the init system's tests. It runs
// its arguments as a list of steps, in order:
//   out TEXT / err TEXT     write TEXT ("\n" becomes a line feed) in one write
//   pidfile FILE            write this process's pid to FILE
//   envfile FILE            write the environment to FILE, one entry a line
//   ignore-term             ignore SIGTERM from now on
//   orphan FILE             leave a grandchild behind that writes its pid to
//                           FILE, lives 300 ms and then exits unreaped by us
//   stubborn FILE           start a child that ignores SIGTERM, closes its
//                           output, writes its pid to FILE and sleeps
//   send SOCKET PAYLOAD     send one entry to an intake socket, print the reply
//   sleep MS                sleep
//   crash                   abort
//   exit N                  exit with status N
//   wait                    wait for SIGTERM/SIGINT, then exit 0 (forever when
//                           SIGTERM is ignored)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

std::string Unescape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    if (s[0] == '\\' && s[1] == 'n') {
      out.push_back('\n');
      ++s;
    } else {
      out.push_back(*s);
    }
  }
  return out;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void WritePid(const char* file, pid_t pid) {
  std::string tmp = std::string(file) + ".tmp";
  {
    std::ofstream f(tmp);
    f << pid << "\n";
  }
  std::rename(tmp.c_str(), file);  // readers never see a half-written file
}

void SleepMs(long ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

int Send(const char* path, const char* payload) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (i == 99) return 3;
    SleepMs(100);
  }
  std::string line = std::string("{\"payload\":\"") + payload +
                     "\",\"entryType\":1,\"source\":\"init-test-child\",\"logLevel\":7}\n";
  WriteAll(fd, line);
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  ::close(fd);
  WriteAll(1, "reply " + reply + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  bool ignoreTerm = false;

  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (step == "out" || step == "err") {
      WriteAll(step == "out" ? 1 : 2, Unescape(arg));
      ++i;
    } else if (step == "pidfile") {
      WritePid(arg, ::getpid());
      ++i;
    } else if (step == "envfile") {
      std::ofstream f(arg);
      for (char** e = environ; *e; ++e) f << *e << "\n";
      ++i;
    } else if (step == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
      ignoreTerm = true;
    } else if (step == "orphan") {
      pid_t c = ::fork();
      if (c == 0) {
        pid_t g = ::fork();
        if (g == 0) {
          WritePid(arg, ::getpid());
          SleepMs(300);
          _exit(0);
        }
        _exit(0);
      }
      while (::waitpid(c, nullptr, 0) < 0 && errno == EINTR) {
      }
      ++i;
    } else if (step == "stubborn") {
      pid_t c = ::fork();
      if (c == 0) {
        signal(SIGTERM, SIG_IGN);
        ::close(1);
        ::close(2);
        WritePid(arg, ::getpid());
        for (;;) ::pause();
      }
      ++i;
    } else if (step == "send") {
      if (i + 2 >= argc) return 2;
      int rc = Send(argv[i + 1], argv[i + 2]);
      if (rc != 0) return rc;
      i += 2;
    } else if (step == "sleep") {
      SleepMs(std::atol(arg));
      ++i;
    } else if (step == "crash") {
      std::abort();
    } else if (step == "exit") {
      return std::atoi(arg);
    } else if (step == "wait") {
      while (ignoreTerm || !g_stop) SleepMs(20);
      return 0;
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
