#pragma once

// The pieces an end-to-end run needs around the agent: nginx as the file host, a test CA for
// its TLS side, a host that answers once and then refuses, and the agent process itself.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>

// nginx on 127.0.0.1 as the release host serves it (tools/release-host), on one plain port
// and, given a certificate, one TLS port over the same webroot, with every file it writes
// inside a private temporary directory. The access log records each request's Range header.
class NginxServer
{
public:
    struct Hit
    {
        QString path;
        QString range;   // "-" when the request had none
        int status = 0;
        QString protocol; // "HTTP/1.1", "HTTP/2.0"
    };

    NginxServer();
    ~NginxServer();

    // `knobs` are the release host's (serve.sh), throttles and failing locations. On failure
    // error() says why.
    bool start(const QStringList &knobs, const QString &certificate = QString(), const QString &key = QString());
    void stop();
    QString error() const { return m_error; }

    // The private directory that holds the webroot and everything nginx writes.
    QString directory() const { return m_dir.path(); }
    QString webroot() const { return m_dir.path() + "/www"; }
    QUrl url(const QString &path, bool secure = false) const;
    // Requests for `path` in the order nginx finished them.
    QList<Hit> hits(const QString &path) const;

private:
    bool startOnce(const QStringList &knobs, const QString &certificate, const QString &key, bool *portTaken);
    QString stateDir() const { return m_dir.path() + "/nginx"; }

    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    QString m_error;
};

// Runs a program to its end; false with `error` filled when it cannot start or fails.
bool runTool(const QString &program, const QStringList &arguments, QString *error,
             QByteArray *output = nullptr);

// A CA and a server certificate for 127.0.0.1 and localhost, signed by it, in `dir`:
// ca.pem, server.pem, server.key, and certs/<subject hash>.0 (the CA alone, as a
// directory that can stand in for the platform's trust store).
bool makeTestCa(const QString &dir, QString *error);

// Serves one HTTP answer and stops listening as soon as the connection is accepted, so
// every later connection to its port is refused.
class OneShotHost : public QObject
{
public:
    explicit OneShotHost(const QByteArray &body);
    quint16 port() const { return m_port; }

private:
    QTcpServer m_server;
    QByteArray m_body;
    QByteArray m_request;
    quint16 m_port = 0;
};

// The processes whose command line names one of `paths`, each as "<pid>: <arguments>";
// this process is never among them. Linux only: read from /proc.
QStringList processesNaming(const QStringList &paths);
// Ends each process that processesNaming(paths) lists, with SIGKILL.
void killProcessesNaming(const QStringList &paths);

// The agent as the parent client runs it: four arguments, standard output read for the
// status words. It never exits by itself, so a run ends by kill().
class AgentProcess
{
public:
    AgentProcess(const QString &program, const QString &installDir);
    ~AgentProcess();

    // `wrapper` runs the agent through another program (the agent and its arguments
    // follow the wrapper's own arguments).
    void start(const QStringList &wrapper = QStringList());
    // Ends the agent and whatever it runs through: a wrapper's children too, since a tracer
    // that dies lets its tracee run on.
    void kill();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 processId() const { return m_process.processId(); }

    QByteArray output();
    QString log();

    // Waits until `done` holds. Fails early when the agent exits, which it never does on
    // its own; failure() then says what happened.
    bool waitFor(const std::function<bool()> &done, int timeoutMs = 60000);
    QString failure();

    // Every install directory an agent of this process was given, for the check that none
    // of them is left running.
    static QStringList installDirs();

private:
    QString m_program;
    QStringList m_arguments;
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_log;
};
