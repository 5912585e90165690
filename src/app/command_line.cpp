#include "command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>
#include <cstdio>

#include "nkm7api.h"
#include "nkmapi.h"

// Bound weakly: a device library of another make that lacks them still starts
// the window, which needs neither.
#pragma weak NKM_Version
#pragma weak NKM7_Version

namespace {

const char* VersionOf(const char* (*Version)()) {
  return Version != nullptr ? Version() : "unknown";
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, char* argv[]) {
  // A start without arguments, the operator's, pays for nothing here.
  if (argc < 2) return std::nullopt;
  // An application object that needs no display, gone before the window's.
  QCoreApplication Probe(argc, argv);
  QCommandLineParser Parser;
  // The toolkit's options are single-dash words (-platform, -reverse): read as
  // letters, -reverse would hold a -v.
  Parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  Parser.setApplicationDescription(QStringLiteral(
      "The bench test tool for one NKM7 digital-input module in a crate of the NKM crate\n"
      "system. Without options it opens its window. It reaches the crate server through\n"
      "libnkmapi.so.1 and libnkm7api.so.1, which read NKM_SERVER_ADDRESS, NKM_SERVER_PORT\n"
      "and NKM_TIMEOUT_MS."));
  // Not the parser's own help option: its --help-all would list the
  // toolkit's options, which only the window's application object reads.
  const QCommandLineOption Help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Prints this help."));
  Parser.addOption(Help);
  const QCommandLineOption Version(
      QStringList{QStringLiteral("v"), QStringLiteral("version")},
      QStringLiteral("Prints the program's version and those of the two libraries it runs on."));
  Parser.addOption(Version);
  // Options the parser does not know are the toolkit's: no error here.
  Parser.parse(QCoreApplication::arguments());
  if (Parser.isSet(Version)) {
    std::printf("NKM7_PRO_TEST %s\nlibnkmapi %s\nlibnkm7api %s\n", NKM_PROGRAM_VERSION,
                VersionOf(NKM_Version), VersionOf(NKM7_Version));
    return 0;
  }
  if (Parser.isSet(Help)) {
    std::fputs(Parser.helpText().toLocal8Bit().constData(), stdout);
    return 0;
  }
  return std::nullopt;
}
