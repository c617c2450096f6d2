/*
 * Gives the end-to-end tests their surroundings: an nginx run through serve.sh, a short-lived
 * certificate authority made with openssl, a host that answers a single request, and the agent
 * itself as a child process. Servers listen on loopback ports picked at run time. A test starts a
 * server, runs the agent against it, waits on a condition and then looks at the access log, the
 * agent's output or its log. Install directories are remembered across agent objects, and
 * processes can be found or killed by the paths on their command lines.
 */
#include "e2eharness.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMultiHash>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <signal.h>
#include <sys/types.h>

namespace {

QString findNginx()
{
    // Debian puts it in sbin, which an ordinary user's PATH may lack.
    const QString inSbin = QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/local/sbin"});
    // Empty when nginx is in neither place, which startOnce() reports as an error.
    return inSbin.isEmpty() ? QStandardPaths::findExecutable("nginx") : inSbin;
}

// Ports that were free a moment ago, all different; nginx may still lose one to someone
// else, which start() answers with another try.
QList<quint16> freePorts(int count)
{
    QList<QTcpServer *> probes;
    QList<quint16> ports;
    // Port 0 lets the system choose. The probes all keep listening until the last port is known,
    // since a port released early could be handed out a second time.
    for (int i = 0; i < count; ++i) {
        probes.append(new QTcpServer);
        probes.last()->listen(QHostAddress::LocalHost, 0);
        ports.append(probes.last()->serverPort());
    }
    qDeleteAll(probes);
    return ports;
}

bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The short limit matters because startOnce() calls this again and again while it waits for
    // nginx.
    return socket.waitForConnected(200);
}

QString fileText(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty text: a log not written yet, or the /proc entry
    // of a process that has just ended.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The ids of the running processes, from /proc.
QList<qint64> processIds()
{
    QList<qint64> ids;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        if (number)
            ids << id;
    }
    return ids;
}

// The children of `pid`, theirs, and so on.
QList<qint64> descendantsOf(qint64 pid)
{
    QMultiHash<qint64, qint64> children;
    for (qint64 id : processIds()) {
        // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
        const QByteArray stat = fileText(QString("/proc/%1/stat").arg(id)).toLatin1();
        // Counting starts after the last parenthesis: "12 (a b) S 7 ..." leaves "S 7 ...", so
        // field 1 is the parent, 7. For a process that has gone the text is empty, splits into a
        // single field and is skipped.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 1).trimmed().split(' ');
        if (fields.size() > 1)
            children.insert(fields.at(1).toLongLong(), id);
    }
    // Works through the tree level by level, parents before their children. `pid` itself is not in
    // the result, and a process started after the table was read is missing from it.
    QList<qint64> found;
    QList<qint64> parents{pid};
    while (!parents.isEmpty()) {
        for (qint64 child : children.values(parents.takeFirst())) {
            found << child;
            parents << child;
        }
    }
    return found;
}

// Every install directory an AgentProcess was made for, each once. It outlives those objects, so
// the directories can still be asked for after a test has ended.
QStringList g_installDirs;

} // namespace

QStringList processesNaming(const QStringList &paths)
{
    QStringList found;
    for (qint64 id : processIds()) {
        // The test program's own arguments may name the paths too, and killProcessesNaming() must
        // not kill its caller.
        if (id == QCoreApplication::applicationPid())
            continue;
        QFile file(QString("/proc/%1/cmdline").arg(id));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The kernel separates the arguments with NUL bytes, so a path with spaces stays within
        // one argument.
        const QList<QByteArray> arguments = file.readAll().split('\0');
        bool names = false;
        for (const QByteArray &argument : arguments) {
            // Every text contains the empty one, so an empty path would match each process that is
            // looked at.
            for (const QString &path : paths)
                names = names || (!path.isEmpty() && QString::fromLocal8Bit(argument).contains(path));
        }
        if (names)
            found << QString("%1: %2").arg(id).arg(QString::fromLocal8Bit(arguments.join(' ')).trimmed());
    }
    return found;
}

void killProcessesNaming(const QStringList &paths)
{
    // The id is what stands before the first colon: "123: /opt/agent stable" gives 123. The format
    // is set in processesNaming(), and the two must change together.
    for (const QString &process : processesNaming(paths))
        ::kill(pid_t(process.section(':', 0, 0).toLongLong()), SIGKILL);
}

NginxServer::NginxServer()
{
    QDir(m_dir.path()).mkpath("www");
}

NginxServer::~NginxServer()
{
    // Runs before the members are destroyed, so nginx has ended by the time its temporary
    // directory goes.
    stop();
}

bool NginxServer::start(const QStringList &knobs, const QString &certificate, const QString &key)
{
    // Only a lost port is worth another try, since startOnce() picks new ports each time; any
    // other failure is returned at once. After five lost races the last error stands.
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool portTaken = false;
        if (startOnce(knobs, certificate, key, &portTaken))
            return true;
        if (!portTaken)
            return false;
    }
    return false;
}

bool NginxServer::startOnce(const QStringList &knobs, const QString &certificate, const QString &key,
                            bool *portTaken)
{
    const QString nginx = findNginx();
    if (nginx.isEmpty()) {
        m_error = "nginx not found (Debian package nginx-light)";
        return false;
    }
    const bool tls = !certificate.isEmpty();
    // Two ports are taken in either case, but without a certificate the second goes unused and
    // m_tlsPort is 0.
    const QList<quint16> ports = freePorts(2);
    m_port = ports.at(0);
    m_tlsPort = tls ? ports.at(1) : 0;

    // The decoded path, so that hits() finds a file by the name it was published under.
    QStringList arguments{RELEASE_HOST_DIR "/serve.sh", "run", webroot(), QString::number(m_port), stateDir(),
                          "log_format=$uri|$http_range|$status|$server_protocol"};
    if (tls)
        arguments << QString("tls=%1 %2 %3").arg(QString::number(m_tlsPort), certificate, key);
    arguments << knobs;

    // In the foreground, a child of ours that never switches user, so the private temporary
    // directory stays readable to it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NGINX", nginx);
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // What an earlier attempt logged would otherwise end up in this one's error text, and an old
    // "Address already in use" would pass for a new one.
    QFile::remove(stateDir() + "/error.log");
    m_process.start("bash", arguments);
    if (!m_process.waitForStarted(10000)) {
        m_error = "cannot start serve.sh: " + m_process.errorString();
        return false;
    }
    // A process that has ended also stops the wait, so a bad configuration fails at once instead
    // of after 15 seconds. The state is therefore checked again below to tell the two outcomes
    // apart.
    const auto ready = [&] {
        return m_process.state() == QProcess::NotRunning
               || (accepts(m_port) && (!tls || accepts(m_tlsPort)));
    };
    if (QTest::qWaitFor(ready, 15000) && m_process.state() == QProcess::Running)
        return true;

    // Stopped before its output is read, so that the message holds all that was written up to the
    // end.
    stop();
    m_error = "nginx did not come up:\n" + QString::fromUtf8(m_process.readAll())
              + fileText(stateDir() + "/error.log") + "\nconfiguration:\n" + fileText(stateDir() + "/nginx.conf");
    *portTaken = m_error.contains("Address already in use");
    return false;
}

void NginxServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // A polite request first, which leaves time for an orderly end; after ten seconds the process
    // is killed.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QUrl NginxServer::url(const QString &path, bool secure) const
{
    // `path` follows the port directly, so it must begin with "/". A secure address needs a server
    // that was started with a certificate.
    return QUrl(QString("%1://127.0.0.1:%2%3")
                    .arg(secure ? "https" : "http", QString::number(secure ? m_tlsPort : m_port), path));
}

QList<NginxServer::Hit> NginxServer::hits(const QString &path) const
{
    QList<Hit> out;
    const QStringList lines = fileText(stateDir() + "/access.log").split('\n', Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList fields = line.split('|');
        // The fields follow the log_format given in startOnce(): "/a.bin|bytes=5-|206|HTTP/1.1" is
        // a hit on /a.bin with status 206. A line that does not split into exactly four parts is
        // skipped.
        if (fields.size() == 4 && fields.at(0) == path)
            out.append(Hit{fields.at(0), fields.at(1), fields.at(2).toInt(), fields.at(3)});
    }
    return out;
}

bool runTool(const QString &program, const QStringList &arguments, QString *error, QByteArray *output)
{
    QProcess process;
    process.start(program, arguments);
    // A program that runs for more than a minute counts as failed, and is killed when `process`
    // goes out of scope.
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
        *error = program + ": " + process.errorString();
        return false;
    }
    const QByteArray out = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + " " + arguments.join(' ') + " failed:\n" + out
                 + process.readAllStandardError();
        return false;
    }
    // Set on success only, and may be null when the caller does not need the output.
    if (output)
        *output = out;
    return true;
}

bool makeTestCa(const QString &dir, QString *error)
{
    // A configuration of our own, so the system's openssl.cnf adds nothing.
    const QByteArray config =
        "[req]\n"
        "distinguished_name = dn\n"
        "prompt = no\n"
        "[dn]\n"
        "CN = Update Agent Test CA\n"
        "[ca]\n"
        "basicConstraints = critical, CA:TRUE\n"
        "keyUsage = critical, keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\n"
        "[server]\n"
        "basicConstraints = critical, CA:FALSE\n"
        "keyUsage = critical, digitalSignature\n"
        "extendedKeyUsage = serverAuth\n"
        "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
        "authorityKeyIdentifier = keyid\n";
    QFile file(dir + "/openssl.cnf");
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
        *error = "cannot write " + file.fileName();
        return false;
    }
    file.close();

    const QString openssl = QStandardPaths::findExecutable("openssl");
    if (openssl.isEmpty()) {
        *error = "openssl not found";
        return false;
    }
    const QString cnf = dir + "/openssl.cnf";
    // With -nodes the private keys are stored without a passphrase, as nobody is there to type
    // one.
    const QStringList ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    QByteArray hash;
    // The order matters, as each step uses files of those before it: the CA's key and certificate,
    // the server's key and request, the server certificate signed by that CA, then the hash of the
    // CA's subject. The first failure ends the chain and leaves its text in `error`.
    if (!runTool(openssl, QStringList{"req", "-x509", "-config", cnf, "-extensions", "ca", "-days", "2"}
                              + ecKey + QStringList{"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"},
                 error)
        || !runTool(openssl, QStringList{"req", "-new", "-config", cnf, "-subj", "/CN=127.0.0.1"} + ecKey
                                 + QStringList{"-keyout", dir + "/server.key", "-out", dir + "/server.csr"},
                    error)
        || !runTool(openssl, {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem",
                              "-CAkey", dir + "/ca.key", "-set_serial", "2", "-days", "2",
                              "-extfile", cnf, "-extensions", "server", "-out", dir + "/server.pem"},
                    error)
        || !runTool(openssl, {"x509", "-hash", "-noout", "-in", dir + "/ca.pem"}, error, &hash)) {
        return false;
    }
    QDir(dir).mkpath("certs");
    // OpenSSL finds a CA in a directory by its subject hash, with a file name like "1a2b3c4d.0".
    // The printed hash ends in a line break, hence the trimming. QFile::copy does not overwrite,
    // so `dir` must be a fresh one for each call.
    if (!QFile::copy(dir + "/ca.pem", dir + "/certs/" + QString::fromLatin1(hash.trimmed()) + ".0")) {
        *error = "cannot copy the CA into " + dir + "/certs";
        return false;
    }
    return true;
}

OneShotHost::OneShotHost(const QByteArray &body) : m_body(body)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    // Kept aside because the server no longer reports its port once it is closed.
    m_port = m_server.serverPort();
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        QTcpSocket *socket = m_server.nextPendingConnection();
        // Ends the listening only: the accepted connection goes on, while later ones are refused.
        m_server.close();
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            m_request += socket->readAll();
            // The request may come in pieces, so the answer waits for the blank line that ends the
            // headers.
            if (!m_request.contains("\r\n\r\n"))
                return;
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
            // Closes only after the written answer has been sent.
            socket->disconnectFromHost();
        });
    });
}

AgentProcess::AgentProcess(const QString &program, const QString &installDir)
    : m_program(program), m_arguments{"stable", "7", installDir, "beta"}
{
    if (!g_installDirs.contains(installDir))
        g_installDirs << installDir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The log is part of what a failing test shows, wherever the environment sends it.
    env.insert("QT_LOGGING_RULES", "*.debug=true");
    env.insert("QT_FORCE_STDERR_LOGGING", "1");
    m_process.setProcessEnvironment(env);
}

AgentProcess::~AgentProcess()
{
    kill();
}

void AgentProcess::start(const QStringList &wrapper)
{
    m_output.clear();
    m_log.clear();
    // A wrapper gets the agent's command line after its own arguments: {"strace", "-f"} runs
    // strace -f, then the program and its arguments.
    if (wrapper.isEmpty())
        m_process.start(m_program, m_arguments);
    else
        m_process.start(wrapper.first(), wrapper.mid(1) + QStringList{m_program} + m_arguments);
    m_process.waitForStarted(10000);
}

void AgentProcess::kill()
{
    if (!isRunning())
        return;
    // SIGKILL, as a crash or a power cut would end it: no clean-up of any kind runs. A
    // wrapper's children go first, found while they are still its children: a tracer killed
    // first would let the agent it traces run on, detached.
    const QList<qint64> below = descendantsOf(m_process.processId());
    for (qint64 id : below)
        ::kill(pid_t(id), SIGKILL);
    // A tracer ends by itself once its tracee is gone, and reaps it.
    if (below.isEmpty() || !m_process.waitForFinished(5000))
        m_process.kill();
    // Waits for the end, so that the same object can be started again.
    m_process.waitForFinished(10000);
}

QStringList AgentProcess::installDirs()
{
    return g_installDirs;
}

QByteArray AgentProcess::output()
{
    // Reading empties the process's buffer, so the pieces are collected here and each call returns
    // everything since start().
    m_output += m_process.readAllStandardOutput();
    return m_output;
}

QString AgentProcess::log()
{
    m_log += m_process.readAllStandardError();
    // Decoded as a whole, since a character of several bytes may be split between two reads.
    return QString::fromUtf8(m_log);
}

bool AgentProcess::waitFor(const std::function<bool()> &done, int timeoutMs)
{
    // Events are processed meanwhile, so a OneShotHost in this program can answer. An agent that
    // exits ends the wait early, and the result is then false even if `done` holds.
    return QTest::qWaitFor([&] { return !isRunning() || done(); }, timeoutMs) && isRunning();
}

QString AgentProcess::failure()
{
    QStringList tail = log().split('\n');
    if (tail.size() > 60)
        tail = tail.mid(tail.size() - 60);
    // The texts go into one arg() call, which fills all places in a single pass: a "%4" in the
    // agent's output is left alone.
    return QString("agent %1 (exit code %2); stdout: \"%3\"; last log lines:\n%4")
        .arg(isRunning() ? "still running" : "exited", QString::number(m_process.exitCode()),
             QString::fromUtf8(output()), tail.join('\n'));
}
