/*
 * Runs one outside program to its end on the calling thread and records in a ToolRun how far it
 * got, what it printed and how it ended. runTool returns early when a stage fails, leaving the
 * later fields at their defaults, and ToolRun::failure checks the flags in the same order.
 */
#include "foundation/outside_tool.hpp"

#include <QtCore/QProcess>
#include <QtCore/QStringList>

namespace tarvix::foundation {

namespace {
constexpr qsizetype kOutputCap = 64 * 1024;
}

std::string ToolRun::failure(const std::string& program) const {
  if (!started) return program + ": could not be started (is it installed?)";
  if (timedOut) return program + ": no answer within its time limit";
  std::string text = program + ": exit code " + std::to_string(exitCode);
  std::string e = err;
  while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
  if (!e.empty()) text += ": " + e;
  return text;
}

ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ToolRun run;
  if (argv.empty()) return run;
  QProcess p;
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.setInputChannelMode(QProcess::ManagedInputChannel);
  p.start(QString::fromStdString(argv[0]), args, QIODevice::ReadWrite);
  if (!p.waitForStarted(int(limit.count()))) return run;
  run.started = true;
  // Gives the program end-of-file on its input, so one that reads stdin does not wait out the
  // limit.
  p.closeWriteChannel();
  if (!p.waitForFinished(int(limit.count()))) {
    run.timedOut = true;
    p.kill();
    p.waitForFinished(1000);
    return run;
  }
  run.out = p.readAllStandardOutput().left(kOutputCap).toStdString();
  run.err = p.readAllStandardError().left(kOutputCap).toStdString();
  // A crashed program has no meaningful exit code; -1 keeps ok() false.
  run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return run;
}

}  // namespace tarvix::foundation
