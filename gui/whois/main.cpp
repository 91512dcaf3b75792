// tarnwatch-whois [ADDRESS]: shows what the system's whois client says about an IPv4
// address. The monitor starts it beside itself for the remote end of a list line.
#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

#include "gui/whois/WhoisWindow.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tarnwatch Whois"));
  QApplication::setOrganizationName(QStringLiteral("Calderwick"));
  QApplication::setApplicationVersion(QStringLiteral("2.0.0.1"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Shows the whois client's answer about an IPv4 address."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("address"),
                               QStringLiteral("The address to look up, such as 192.0.2.1."),
                               QStringLiteral("[address]"));
  parser.process(application);
  const QStringList addresses = parser.positionalArguments();
  if (addresses.size() > 1) {
    std::fputs("tarnwatch-whois: give at most one address\n", stderr);
    return 2;
  }

  tw::WhoisWindow window;
  window.show();
  if (!addresses.isEmpty()) window.LookUp(addresses.front());
  return QApplication::exec();
}
