#pragma once

#include "hostscript.h"

#include <QString>
#include <QUrl>

// TLS in front of a plain server of the test on loopback (tls_relay.py, a
// program of the host): the client speaks https to the relay, the server
// sees the same plain requests on one connection per connection of the
// client. The TLS is the host's, not Qt's, so that the tests of a Qt
// without a TLS backend (the Windows build's: the program's own TLS is
// libcurl's, through Schannel) speak https too.
class TlsRelay
{
public:
    // `certificate` names a chain of the test authority (make-test-pki.sh).
    TlsRelay(quint16 serverPort, const QString &certificate)
        : m_script(QStringLiteral(TLS_RELAY),
                   {QStringLiteral("--port=0"), QStringLiteral("--to=%1").arg(serverPort),
                    QStringLiteral("--certificate=") + HostScript::hostPath(pkiFile(certificate + ".pem")),
                    QStringLiteral("--key=") + HostScript::hostPath(pkiFile(QStringLiteral("site.key")))})
    {
    }

    bool isRunning() const { return m_script.isRunning(); }
    // By name, not by address: with a bundle of authorities (the tests'
    // hook), libcurl checks the name itself on Windows, and matches only
    // the names of a certificate, never its addresses. The relay listens
    // on 127.0.0.1, where the client comes once ::1 has refused it.
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("https://localhost:%1%2").arg(m_script.port()).arg(path));
    }

    // A file of the test authority, as this program opens it: its own
    // certificate is "ca.pem".
    static QString pkiFile(const QString &name) { return QStringLiteral(TEST_PKI "/") + name; }

private:
    HostScript m_script;
};
