// An example client of the update agent: it runs the agent as a child process, draws a
// progress bar from software_upgrade.progress.json, pauses and resumes the transfer on a key
// through software_upgrade.control.ini, and lists the installed releases on each status word.

#include "client.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Runs the update agent and shows its progress.");
    parser.addHelpOption();
    parser.addPositionalArgument("agent", "the agent's executable");
    parser.addPositionalArgument("branch", "passed to the agent");
    parser.addPositionalArgument("productId", "passed to the agent");
    parser.addPositionalArgument("installDir", "passed to the agent");
    parser.addPositionalArgument("profile", "passed to the agent (prod by default)");
    const QCommandLineOption cap("cap", "cap the transfer at this many bytes per second", "bytes");
    const QCommandLineOption agentLog("agent-log", "append the agent's log to this file", "file");
    const QCommandLineOption quit("quit-after-word", "end with the agent's first status word");
    const QCommandLineOption pauseAt("pause-at", "pause by itself at this share of the bytes", "percent");
    const QCommandLineOption pauseFor("pause-for", "resume this much later (1 by default)", "seconds", "1");
    parser.addOptions({cap, agentLog, quit, pauseAt, pauseFor});
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    // The agent, branch, product id and install directory are required and the profile is
    // optional. showHelp() ends the process with 2, so the at() calls below find their elements.
    if (args.size() < 4 || args.size() > 5)
        parser.showHelp(2);

    Client::Options options;
    options.agent = args.at(0);
    options.arguments = args.mid(1);
    options.installDir = QDir(args.at(3)).absolutePath();
    // args[3] is arguments[2], since the agent's own path is dropped. Both sides get the same
    // absolute path and so meet at the same files.
    options.arguments[2] = options.installDir;
    options.agentLog = parser.value(agentLog);
    // An absent option must become -1 here, because its empty text would convert to 0, which
    // counts as a cap.
    options.cap = parser.isSet(cap) ? parser.value(cap).toLongLong() : -1;
    options.quitAfterWord = parser.isSet(quit);
    options.pauseAtPercent = parser.isSet(pauseAt) ? parser.value(pauseAt).toInt() : -1;
    options.pauseForSeconds = parser.value(pauseFor).toInt();
    // Made before start(), which writes the control file there ahead of the agent's launch.
    QDir().mkpath(options.installDir);

    Client client(options);
    client.start();
    // Returns the code given to finish(): 0 for q or the first word, 1 when the agent ended by
    // itself.
    return app.exec();
}
