// Start to first frame: the real app (a first start of a new user: settings,
// database, lock, desktop entries, window) against a bare Material window
// of the same size, alternating in one run on one Xvfb display; and the
// first start to the first frame that draws the dashboard (its cards, the
// app's first page).
//   tarvix_e2e_first_frame [ROUNDS]
// Each launch gets a fresh HOME and XDG folders (cold shader cache for
// both); the app then starts once more for the same user (settings and
// database in place). Prints each round and the medians.
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The baseline: an empty Material window, marked at its first frame.
int bareWindow(int argc, char** argv, const char* mark) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QQmlApplicationEngine engine;
  engine.loadData(R"(import QtQuick
import QtQuick.Controls.Material
ApplicationWindow { width: 720; height: 720; visible: true; title: "bare" })");
  if (engine.rootObjects().isEmpty()) return 1;
  auto* w = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  QObject::connect(
      w, &QQuickWindow::frameSwapped, w,
      [mark] {
        QFile f(QString::fromLocal8Bit(mark));
        if (f.open(QIODevice::Append)) f.write("first frame\n");
      },
      Qt::SingleShotConnection);
  return app.exec();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Launch {
  std::vector<std::string> argv;
  fs::path home;
  fs::path mark;      // the file that gets the marker
  std::string text;   // the marker
};

// Milliseconds from fork to the marker, or -1 after 30 s.
double run(const Launch& l) {
  fs::create_directories(l.home / "run");
  fs::permissions(l.home / "run", fs::perms::owner_all);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", l.home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (l.home / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (l.home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (l.home / ".config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : l.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  double ms = -1;
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    if (readFile(l.mark).find(l.text) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") return bareWindow(argc, argv, argv[2]);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;

  fs::path work = fs::temp_directory_path() / ("tarvix-first-frame-" + std::to_string(::getpid()));
  fs::create_directories(work);
  // A display of our own.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t xvfb = ::fork();
  if (xvfb == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[16] = {};
  if (::read(fds[0], buf, sizeof buf - 1) <= 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::string display = ":" + std::string(buf, std::strcspn(buf, "\n"));
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");

  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> app, again, bare, board;
  for (int r = 0; r < rounds; ++r) {
    fs::path h1 = work / ("bare" + std::to_string(r));
    fs::create_directories(h1);
    double b = run({{self, "--bare", (h1 / "mark").string()}, h1, h1 / "mark", "first frame"});
    fs::path h2 = work / ("app" + std::to_string(r));
    double a = run({{TARVIX_APP_BIN}, h2, h2 / ".local/share/Tarvix/Tessarvind/logs/Tessarvind.log",
                    "[window] first frame"});
    // The same user once more: settings and database exist.
    fs::remove(h2 / ".local/share/Tarvix/Tessarvind/logs/Tessarvind.log");
    double n = run({{TARVIX_APP_BIN}, h2, h2 / ".local/share/Tarvix/Tessarvind/logs/Tessarvind.log",
                    "[window] first frame"});
    fs::path h3 = work / ("board" + std::to_string(r));
    double d = run({{TARVIX_APP_BIN}, h3, h3 / ".local/share/Tarvix/Tessarvind/logs/Tessarvind.log",
                    "[dashboard] first frame"});
    std::printf("round %d: app %.1f ms (next start %.1f ms, dashboard drawn %.1f ms), bare window %.1f ms\n", r + 1,
                a, n, d, b);
    if (d > 0) board.push_back(d);
    if (a > 0) app.push_back(a);
    if (n > 0) again.push_back(n);
    if (b > 0) bare.push_back(b);
  }
  double ma = median(app), mn = median(again), mb = median(bare), md = median(board);
  std::printf("median: app first start %.1f ms, next start %.1f ms, bare window %.1f ms; app / bare %.2f and %.2f"
              " (%zu rounds)\n",
              ma, mn, mb, mb > 0 ? ma / mb : 0, mb > 0 ? mn / mb : 0, app.size());
  std::printf("median: first start to the dashboard's first frame %.1f ms; dashboard / bare %.2f\n", md,
              mb > 0 ? md / mb : 0);
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
