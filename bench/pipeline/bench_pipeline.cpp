// End-to-end benchmark of the bridge: the scoring-server simulator streams
// documents over loopback into the link (in its own thread, as start-up puts
// it), the publisher posts them from the main thread, and a receiver in this
// process records when each POST has fully arrived.
//
// Between the simulator and the link sits a small relay thread that notes the
// moment each frame's last byte (the 0x04) has been written into the link's
// socket: latency runs from there to the end of the POST's body. The relay and
// the receiver are plain blocking/epoll loops in threads of their own; their
// CPU time is taken out of the bridge's.
//
// One workload per run, one figure line on standard output:
//   bench_pipeline --workload burst|steady|idle|ceiling --simulator PATH
// The bridge's console log goes to /dev/null, formatted as usual.

#include "shell/application.h"
#include "common/compactjson.h"
#include "publish/documentencoder.h"
#include "shell/consolelog.h"
#include "documents.h"
#include "publish/eventaccount.h"
#include "publish/formencoding.h"
#include "common/identity.h"
#include "publish/publicationform.h"
#include "link/scoringserverlink.h"
#include "discovery/serverdiscovery.h"
#include "shell/viewcontroller.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const User = "bench";
const char *const Password = "mot de passe: été & co";

// Monotonic, so times taken in the relay, the receiver and the main thread can be subtracted from
// one another, and a change of the wall clock does not disturb them.
qint64 nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// CPU seconds used so far by one thread of this process, or 0 when its clock cannot be had. The
// thread must not have been joined yet.
double threadCpu(pthread_t t)
{
    clockid_t id;
    if (pthread_getcpuclockid(t, &id) != 0)
        return 0;
    timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User and kernel time of the whole process, the relay and the receiver included; callers subtract
// those two themselves.
double processCpu()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Reads VmHWM, the highest resident size the process has reached, and turns kB into MB. It covers
// the relay's and the receiver's memory too. The result is 0 when the file or the line is missing.
double peakRssMb()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb / 1024.0;
}

// Binds to port 0, so the kernel picks a free port, which getsockname() then reports through the
// pointer. A failure ends the process, so callers get a listening descriptor without checking.
int listenLoopback(quint16 *port, int mss = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections accepted from this socket announce this segment size.
    if (mss > 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The form serializer, written here independently of the bridge's, to tell
// whether what arrived is what had to arrive.
std::string formEncoded(std::string_view bytes)
{
    // Letters, digits and * - . _ stay as they are, a space becomes +, and any other byte becomes
    // % and two upper-case hex digits. "a: é" in UTF-8 thus gives "a%3A+%C3%A9": the two bytes of
    // é are escaped one by one.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Lets the receiver keep a few bytes per post instead of the whole body. The values are compared
// within this process alone, which is all std::hash promises.
size_t bodyHash(std::string_view body)
{
    return std::hash<std::string_view>()(body);
}

// Stands between the simulator and the link; notes when the terminator of
// each frame has been written towards the link.
class Relay
{
public:
    // One time slot per expected frame and 16 spare ones; frames beyond that are still counted but
    // get no time.
    explicit Relay(int expectedFrames)
        : m_written(size_t(expectedFrames) + 16, 0)
    {
        m_listen = listenLoopback(&m_port);
    }
    // Joins without unblocking, so stop() has to come first once the thread has been started.
    ~Relay()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    quint16 port() const { return m_port; }
    // Takes the simulator's whole stream first, into an unlinked file, and
    // later replays it as fast as the link takes it: the link then gets the
    // simulator's bytes without waiting for the simulator to make them.
    bool record(quint16 simulatorPort)
    {
        // Runs in the caller's thread before start(). In main() that is also before the CPU
        // baselines are taken, so recording costs the figures nothing.
        const int sim = connectTo(simulatorPort);
        FILE *file = std::tmpfile();
        if (sim < 0 || !file)
            return false;
        // tmpfile() has no name to clean up, and the duplicate descriptor keeps its contents alive
        // once the FILE is closed.
        m_recording = ::dup(fileno(file));
        std::fclose(file);
        // A simulator that stops sending ends the recording, not the run.
        const timeval patience {30, 0};
        ::setsockopt(sim, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::vector<char> buffer(256 * 1024);
        ssize_t n;
        while ((n = ::read(sim, buffer.data(), buffer.size())) > 0) {
            if (::write(m_recording, buffer.data(), size_t(n)) != n)
                return false;
        }
        ::close(sim);
        // Back to the start, because run() reads this same descriptor from its current position.
        return ::lseek(m_recording, 0, SEEK_SET) == 0;
    }
    void start(quint16 simulatorPort)
    {
        m_thread = std::thread([this, simulatorPort] {
            pthread_setname_np(pthread_self(), "relay");
            run(simulatorPort);
        });
    }
    // Unblocks the thread whatever it waits for.
    void stop()
    {
        // Set before the shutdowns, so that a thread woken by one of them finds the flag when it
        // next tests its loop condition.
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_bridge >= 0)
            ::shutdown(m_bridge, SHUT_RDWR);
        if (m_simulator >= 0)
            ::shutdown(m_simulator, SHUT_RDWR);
        // The join also makes the plain fields the thread wrote readable from the caller.
        if (m_thread.joinable())
            m_thread.join();
    }
    std::thread &thread() { return m_thread; }
    int frames() const { return m_frames.load(); }
    // Frames count from 0, so document sequence 1 is frame 0. This and firstByteAt() read plain
    // fields that the relay thread writes, and may be called only after stop().
    qint64 writtenAt(int frame) const { return m_written[size_t(frame)]; }
    qint64 firstByteAt() const { return m_firstByte; }

private:
    void run(quint16 simulatorPort)
    {
        // Takes a single connection, and turns to the simulator only once the link is there, so no
        // live document is read before someone can receive it.
        const int bridge = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (bridge < 0)
            return;
        m_bridge = bridge;
        // A recorded file and a live socket are both read with read(), so the loop below serves
        // either; the end of the file acts like the simulator closing.
        const int sim = m_recording >= 0 ? m_recording : connectTo(simulatorPort);
        if (sim < 0)
            return;
        m_simulator = sim;
        std::vector<char> buffer(256 * 1024);
        while (!m_stopping) {
            const ssize_t n = ::read(sim, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            ssize_t done = 0;
            while (done < n) {
                // A send may take only part of the block, hence the loop over done. MSG_NOSIGNAL
                // turns a link that has gone away into an error return instead of a signal that
                // would end the process.
                const ssize_t w = ::send(bridge, buffer.data() + done, size_t(n - done), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                // Taken once the socket has accepted the piece; frames that end within the same
                // piece share this time.
                const qint64 t = nowNs();
                if (m_firstByte == 0)
                    m_firstByte = t;
                // Looks only at the w bytes just sent, so a terminator is counted once even when a
                // block goes out in several pieces. A piece holding two 0x04 bytes completes two
                // frames, and the increment of p steps past the one just found.
                for (const char *p = buffer.data() + done, *end = p + w;
                     (p = static_cast<const char *>(std::memchr(p, '\x04', size_t(end - p)))); ++p) {
                    const int frame = m_frames.load();
                    if (size_t(frame) < m_written.size())
                        m_written[size_t(frame)] = t;
                    // Stored after the frame's time. A plain load and store are enough because no
                    // other thread changes the counter.
                    m_frames.store(frame + 1);
                }
                done += w;
            }
        }
        // The simulator has finished: hold the link's connection open until
        // the link closes it or the benchmark stops.
        char c;
        // Bytes the link sends are read and dropped; the read returns 0 when the link closes, and
        // stop() ends it by shutting the socket down.
        while (!m_stopping && ::read(bridge, &c, 1) > 0) { }
    }

    static int connectTo(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            std::perror("relay: connect to the simulator");
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // -1 means live: run() then connects to the simulator itself.
    int m_recording = -1;
    int m_listen = -1;
    // Atomic because stop() reads both descriptors from another thread while run() sets them.
    std::atomic<int> m_bridge {-1};
    std::atomic<int> m_simulator {-1};
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping {false};
    std::vector<qint64> m_written;
    std::atomic<int> m_frames {0};
    qint64 m_firstByte = 0;
};

// A minimal HTTP/1.1 server that takes the bridge's posts and answers as the
// results site does ("200", body "OK"), noting when each body was complete.
class Receiver
{
public:
    // What is known of one sequence number. Time, hash and path belong to the first copy; copies
    // counts later ones as well, and 0 means that nothing arrived.
    struct Arrival
    {
        qint64 at = 0;
        size_t hash = 0;
        std::string path;
        int copies = 0;
    };

    // Arrivals are indexed by the document's sequence number, which starts at 1, so there is one
    // slot more than documents and slot 0 stays empty.
    Receiver(int expected, int mss)
        : m_arrivals(size_t(expected) + 1)
    {
        m_listen = listenLoopback(&m_port, mss);
        m_wake = eventfd_like();
    }
    ~Receiver() { stop(); }

    quint16 port() const { return m_port; }
    void start()
    {
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "receiver");
            run();
        });
    }
    // Does nothing when the thread was never started or has already been joined, so the destructor
    // can call it after main() has.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stopping = true;
        // Wakes epoll_wait() at once; without this byte the thread could sleep out its timeout of
        // one second before it sees the flag.
        const char c = 0;
        (void)!::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    std::thread &thread() { return m_thread; }
    int posts() const { return m_posts.load(); }
    // Strays and arrivals are plain fields of the receiver's thread and are to be read after
    // stop(); the post counter is atomic.
    int strays() const { return m_strays; }
    const std::vector<Arrival> &arrivals() const { return m_arrivals; }

private:
    // The bytes received on one connection; used is how many of them, from the front, belong to
    // requests already answered.
    struct Connection
    {
        std::string in;
        size_t used = 0;
    };

    static std::array<int, 2> eventfd_like()
    {
        std::array<int, 2> p {};
        if (::pipe2(p.data(), O_CLOEXEC | O_NONBLOCK) != 0)
            std::exit(1);
        return p;
    }

    void run()
    {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = m_listen;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, m_listen, &ev);
        ev.data.fd = m_wake[0];
        ::epoll_ctl(ep, EPOLL_CTL_ADD, m_wake[0], &ev);
        // Indexed by file descriptor, which makes the lookup direct; an accepted descriptor of
        // 1024 or more has no slot and is closed.
        std::vector<Connection *> connections(1024, nullptr);
        std::vector<char> buffer(256 * 1024);
        epoll_event events[32];
        while (!m_stopping) {
            const int n = ::epoll_wait(ep, events, 32, 1000);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                // The byte can stay in the pipe: m_stopping was set before it was written, so the
                // loop ends at its next test.
                if (fd == m_wake[0])
                    continue;
                if (fd == m_listen) {
                    // One connection per event is enough, since epoll is level-triggered here and
                    // reports the listener again while others wait.
                    const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0 || c >= int(connections.size())) {
                        if (c >= 0)
                            ::close(c);
                        continue;
                    }
                    // The answers are tiny; without TCP_NODELAY one could be held back waiting for
                    // an acknowledgement, and the bridge's wait would be measured with it.
                    const int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    connections[size_t(c)] = new Connection;
                    ev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                    continue;
                }
                Connection *conn = connections[size_t(fd)];
                bool closed = false;
                // Reads until the socket is empty. A close is only noted here, so that requests
                // which came just before it are still served below.
                for (;;) {
                    const ssize_t r = ::read(fd, buffer.data(), buffer.size());
                    if (r > 0) {
                        conn->in.append(buffer.data(), size_t(r));
                        continue;
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                        closed = true;
                    break;
                }
                // One time for whatever this round of reading completed, taken before the parsing
                // so that the receiver's own work does not count as latency.
                const qint64 t = nowNs();
                serve(fd, conn, t);
                if (closed) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    delete conn;
                    connections[size_t(fd)] = nullptr;
                }
            }
        }
        for (size_t fd = 0; fd < connections.size(); ++fd) {
            if (connections[fd]) {
                ::close(int(fd));
                delete connections[fd];
            }
        }
        ::close(ep);
    }

    // Answers every complete request in the connection's buffer.
    void serve(int fd, Connection *conn, qint64 t)
    {
        // Several requests may sit in the buffer. The views point into conn->in, so the buffer
        // must not be changed until this loop has ended; progress is kept in used alone.
        for (;;) {
            std::string_view in(conn->in);
            in.remove_prefix(conn->used);
            const size_t headerEnd = in.find("\r\n\r\n");
            if (headerEnd == std::string_view::npos)
                break;
            // Keeps the line end of the last header, so every header line is preceded and followed
            // by one. The loop below starts at the end of the request line and goes from line end
            // to line end.
            const std::string_view head = in.substr(0, headerEnd + 2);
            size_t length = 0;
            for (size_t pos = head.find("\r\n"); pos != std::string_view::npos; pos = head.find("\r\n", pos + 2)) {
                static const char name[] = "content-length:";
                // Too few characters are left for the 15 of the name, so no later line can match
                // either.
                if (head.size() - pos - 2 < sizeof name - 1)
                    break;
                bool match = true;
                for (size_t k = 0; k < sizeof name - 1 && match; ++k)
                    match = std::tolower(static_cast<unsigned char>(head[pos + 2 + k])) == name[k];
                // Twenty characters hold any 64-bit length; strtoul skips the space before the
                // number and stops at the line end. Without this header the length stays 0.
                if (match)
                    length = std::strtoul(std::string(head.substr(pos + 2 + sizeof name - 1, 20)).c_str(), nullptr, 10);
            }
            // The body is not complete yet. Nothing is consumed, and the header is parsed again
            // when more bytes have come.
            if (in.size() < headerEnd + 4 + length)
                break;
            const std::string_view body = in.substr(headerEnd + 4, length);
            const std::string_view requestLine = head.substr(0, head.find("\r\n"));
            record(requestLine, body, t);
            conn->used += headerEnd + 4 + length;
            static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                         "Content-Length: 2\r\n\r\nOK";
            (void)!::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        }
        // Clearing an emptied buffer keeps its capacity for the next post. A buffer with an
        // unfinished request is moved down only after more than 1 MB of answered bytes, because
        // moving the rest at each call would cost time.
        if (conn->used == conn->in.size()) {
            conn->in.clear();
            conn->used = 0;
        } else if (conn->used > (1 << 20)) {
            conn->in.erase(0, conn->used);
            conn->used = 0;
        }
    }

    void record(std::string_view requestLine, std::string_view body, qint64 t)
    {
        // "POST /merlox/updateranking.php HTTP/1.1"
        const size_t sp1 = requestLine.find(' ');
        const size_t sp2 = requestLine.rfind(' ');
        const std::string_view path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        // The form-encoded text of "sequence": as it stands in a posted document. Digits are not
        // escaped, so in "%22sequence%22%3A17%7D" strtol reads 17 and stops at the percent sign.
        // The search runs from the end and takes the last occurrence.
        static const std::string_view key = "%22sequence%22%3A";
        const size_t at = body.rfind(key);
        long sequence = -1;
        if (at != std::string_view::npos)
            sequence = std::strtol(std::string(body.substr(at + key.size(), 12)).c_str(), nullptr, 10);
        // No number, or one outside 1 to the expected count, is a stray: it adds to the posts but
        // has no slot to go to.
        if (sequence < 1 || size_t(sequence) >= m_arrivals.size()) {
            ++m_strays;
        } else {
            Arrival &a = m_arrivals[size_t(sequence)];
            // A repeated document raises the count and leaves the first arrival's time and
            // contents untouched.
            if (a.copies++ == 0) {
                a.at = t;
                a.hash = bodyHash(body);
                a.path = std::string(path);
            }
        }
        m_posts.fetch_add(1);
    }

    int m_listen = -1;
    std::array<int, 2> m_wake {};
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping {false};
    std::vector<Arrival> m_arrivals;
    std::atomic<int> m_posts {0};
    int m_strays = 0;
};

// What one run asks of the simulator: count, rate and types go to its command line. The time limit
// is the bridge's, after which the run ends with whatever has arrived.
struct Workload
{
    QString name;
    int count;
    double rate;
    QString types;
    int timeLimitMs;
};

Workload workloadNamed(const QString &name)
{
    if (name == QLatin1String("burst") || name == QLatin1String("burst-live"))
        return {name, 2000, 0, QStringLiteral("ranking"), 120000};
    if (name == QLatin1String("steady"))
        return {name, 400, 20, QStringLiteral("ranking,position,matches"), 60000};
    if (name == QLatin1String("idle"))
        return {name, 1, 1, QStringLiteral("ranking"), 30000};
    // Other names, "ceiling" among them, get the burst's figures.
    return {name, 2000, 0, QStringLiteral("ranking"), 120000};
}

// Nearest rank on a sorted copy. With 2000 values, p = 0.5 gives 1000 - 1e-9, cut to index 999,
// the 1000th smallest; p = 1 gives index 1999, the largest. The small subtraction keeps an exact
// product from slipping to the next index, and an empty list gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(std::min<double>(v.size() - 1, std::max(0.0, p * double(v.size()) - 1e-9)));
    return v[i];
}

// Where the RESULT line goes; main() replaces it with a copy of the real standard output before
// anything is printed to it.
FILE *figures = stdout;

// One thread, no sockets: framing, parsing, compact writing and form
// encoding of the burst's documents, as the bridge does them.
int ceiling(int archers)
{
    const Workload w = workloadNamed(QStringLiteral("burst"));
    const EventDocuments event(archers, 2026);
    QByteArray stream;
    // The whole stream is built before the clocks start, so making the documents is not measured.
    for (int seq = 1; seq <= w.count; ++seq)
        stream += event.ranking(seq) + '\x04';
    const QByteArray account = QByteArrayLiteral("username=") + formEncode(QString::fromUtf8(User))
        + QByteArrayLiteral("&password=") + formEncode(QString::fromUtf8(Password));

    FrameCutter cutter;
    qint64 parseNs = 0, writeNs = 0, encodeNs = 0;
    int bodies = 0;
    qint64 bytes = 0;
    const double cpu0 = processCpu();
    const qint64 t0 = nowNs();
    const int block = 64 * 1024;
    for (int off = 0; off < stream.size(); off += block) {
        cutter.feed(
            stream.constData() + off, qMin(block, stream.size() - off),
            [&](const QByteArray &frame) {
                // Four readings split a document's time into parsing, compact writing and
                // encoding. The cutter's own work falls outside all three and shows only in the
                // total.
                const qint64 a = nowNs();
                QJsonParseError error;
                const QJsonDocument doc = QJsonDocument::fromJson(frame, &error);
                const qint64 b = nowNs();
                const QByteArray compact = compactJson(doc);
                const qint64 c = nowNs();
                const QByteArray body = PublicationForm::documentBody(account, compact);
                const qint64 d = nowNs();
                parseNs += b - a;
                writeNs += c - b;
                encodeNs += d - c;
                bytes += body.size();
                ++bodies;
            },
            [](qsizetype) {});
    }
    const double seconds = (nowNs() - t0) / 1e9;
    const double cpu = processCpu() - cpu0;
    std::fprintf(figures,
                 "RESULT workload=ceiling docs=%d docs_per_s=%.0f mb_body=%.1f cpu_s=%.3f doc_kb=%.1f "
                 "parse_us=%.0f write_us=%.0f encode_us=%.0f\n",
                 bodies, bodies / seconds, bytes / 1e6, cpu, stream.size() / 1024.0 / w.count, parseNs / 1e3 / bodies,
                 writeNs / 1e3 / bodies, encodeNs / 1e3 / bodies);
    return bodies == w.count ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addOptions(
        {{"workload", "burst, burst-live, steady, idle or ceiling.", "name", "burst"},
         {"simulator", "Path of merlox-simulator.", "path"},
         {"archers", "Archers in the event (default 128: ~30 KB rankings).", "n", "128"},
         {"site-mss", "TCP segment size the receiver announces; 0 keeps loopback's (default 1448).", "bytes", "1448"},
         {"count", "Documents of the workload, for profiling runs (default: the workload's).", "n"},
         {"idle-seconds", "Length of the idle measurement (default 10).", "s", "10"}});
    p.addHelpOption();
    p.process(app);
    Workload w = workloadNamed(p.value("workload"));
    if (p.isSet("count"))
        w.count = p.value("count").toInt();
    const int archers = p.value("archers").toInt();

    // The figures keep the real standard output; the bridge's console log,
    // formatted as always, goes to /dev/null.
    const int figuresFd = ::dup(STDOUT_FILENO);
    figures = ::fdopen(figuresFd, "w");
    // Line-buffered, so a figure line leaves the process as soon as its newline is written, even
    // into a pipe.
    std::setvbuf(figures, nullptr, _IOLBF, 0);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDOUT_FILENO);

    qInstallMessageHandler(consoleMessageHandler);
    // The same process conditions as the program's start-up.
    keepFreedMemoryForReuse();
    if (w.name == QLatin1String("ceiling"))
        return ceiling(archers);
    if (!p.isSet("simulator")) {
        std::fprintf(stderr, "bench_pipeline: --simulator is needed\n");
        return 2;
    }

    QCoreApplication::setOrganizationName(QString::fromLatin1(MerloxIdentity::OrganisationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(MerloxIdentity::OrganisationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(MerloxIdentity::ApplicationName));

    // Started before the bridge is built, because the account's address needs the receiver's port.
    Receiver receiver(w.count, p.value("site-mss").toInt());
    receiver.start();

    QProcess simulator;
    simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args {"--port",
                      "0",
                      "--announce-interval",
                      "0",
                      "--count",
                      QString::number(w.count),
                      "--rate",
                      QString::number(w.rate),
                      "--types",
                      w.types,
                      "--archers",
                      QString::number(archers)};
    // The simulator's exit closes its connection, and that end of stream is what finishes a
    // recording without waiting for the timeout. The idle run leaves it running.
    if (w.name != QLatin1String("idle"))
        args << "--quit-when-done";
    simulator.start(p.value("simulator"), args);
    quint16 simulatorPort = 0;
    // With port 0 the simulator chooses its own and reports it in its first line: "PORT 40001"
    // gives 40001. If that line does not come or reads otherwise, the port stays 0 and the run is
    // given up.
    if (simulator.waitForStarted(10000) && simulator.waitForReadyRead(10000)) {
        const QByteArray line = simulator.readLine().trimmed();
        if (line.startsWith("PORT "))
            simulatorPort = quint16(line.mid(5).toUInt());
    }
    if (simulatorPort == 0) {
        std::fprintf(stderr, "bench_pipeline: the simulator did not start\n");
        return 1;
    }

    Relay relay(w.count);
    // The burst replays the simulator's stream; "burst-live" takes it as the
    // simulator makes it, and so measures the simulator as well.
    if (w.name == QLatin1String("burst") && !relay.record(simulatorPort)) {
        std::fprintf(stderr, "bench_pipeline: cannot record the simulator's stream\n");
        return 1;
    }
    relay.start(simulatorPort);

    // The bridge, built and wired as start-up does, without the interface.
    ViewController viewController;
    EventAccount cloud;
    cloud.setUrl(QStringLiteral("http://127.0.0.1:%1/merlox").arg(receiver.port()));
    cloud.setUserId(QString::fromUtf8(User));
    cloud.setPassword(QString::fromUtf8(Password));

    QThread linkThread;
    ScoringServerLink link;
    link.moveToThread(&linkThread);
    DocumentEncoder encoder;
    // The encoder shares the link's thread, so its CPU time is part of link_cpu_s.
    encoder.moveToThread(&linkThread);
    linkThread.setObjectName(QStringLiteral("link"));
    linkThread.start(QThread::InheritPriority);
    QThread discoveryThread;
    ServerDiscovery discovery;
    discovery.moveToThread(&discoveryThread);
    connectDiscovery(&discovery, &viewController, &link);
    discoveryThread.start(QThread::InheritPriority);
    connectWorkers(&link, &encoder, &cloud, &viewController);
    QMetaObject::invokeMethod(&discovery, &ServerDiscovery::initSocket);

    int replies = 0;
    int popups = 0;
    // Each status change counts as the outcome of one post, and the run ends at the workload's
    // count; if some are missing, the timer below ends it.
    QObject::connect(&cloud, &EventAccount::linkStatusChanged, &app, [&] {
        if (++replies == w.count)
            app.quit();
    });
    QObject::connect(&viewController, &ViewController::logError, &app, [&] { ++popups; });
    QTimer::singleShot(w.timeLimitMs, &app, &QCoreApplication::quit);

    // Blocking, so that the link's thread has filled in its handle before it is used, and the
    // captured reference is still valid when the lambda runs.
    pthread_t linkPthread {};
    QMetaObject::invokeMethod(
        &link, [&] { linkPthread = pthread_self(); }, Qt::BlockingQueuedConnection);
    const pthread_t mainPthread = pthread_self();
    const double main0 = threadCpu(mainPthread);
    const double link0 = threadCpu(linkPthread);
    // The relay and the receiver have already used some CPU time by now; it is kept apart so that
    // only what they use during the run is subtracted.
    const double standIns0 = threadCpu(relay.thread().native_handle()) + threadCpu(receiver.thread().native_handle());
    const double cpu0 = processCpu() - standIns0;
    QMetaObject::invokeMethod(
        &link, [&link, port = int(relay.port())] { link.onServerAddressChanged(QStringLiteral("127.0.0.1"), port); });
    emit viewController.connectToServer();
    QCoreApplication::exec();
    const double standIns
        = threadCpu(relay.thread().native_handle()) + threadCpu(receiver.thread().native_handle()) - standIns0;
    // Process time during the run less that of the relay and the receiver. If the process goes
    // from 1.0 to 5.0 s and those two from 0.2 to 1.2 s, standIns is 1.0 and cpu0 0.8, which
    // leaves 5.0 - 1.2 - 0.8 = 3.0 s.
    double cpu = processCpu() - (standIns + standIns0) - cpu0;
    const double mainCpu = threadCpu(mainPthread) - main0;
    const double linkCpu = threadCpu(linkPthread) - link0;
    const qint64 end = nowNs();

    // -1 in the figures means that idleness was not measured.
    double idleCpu = -1;
    if (w.name == QLatin1String("idle") && replies == w.count) {
        // Connected, the one document posted: now nothing should run.
        QElapsedTimer settle;
        settle.start();
        // Lets work left over from the one post finish before the idle measurement begins.
        QTimer::singleShot(200, &app, &QCoreApplication::quit);
        QCoreApplication::exec();
        const double before
            = processCpu() - threadCpu(relay.thread().native_handle()) - threadCpu(receiver.thread().native_handle());
        QTimer::singleShot(int(p.value("idle-seconds").toDouble() * 1000), &app, &QCoreApplication::quit);
        QCoreApplication::exec();
        idleCpu = processCpu() - threadCpu(relay.thread().native_handle())
            - threadCpu(receiver.thread().native_handle()) - before;
    }
    // Read before the expected documents are built below, since their memory would otherwise raise
    // the peak.
    const double rss = peakRssMb();

    // The link disconnects in its own thread while that still has an event loop. The relay and the
    // receiver are joined next, and only then may their plain fields be read.
    QMetaObject::invokeMethod(&link, &ScoringServerLink::disconnectFromServer, Qt::BlockingQueuedConnection);
    relay.stop();
    receiver.stop();
    simulator.kill();
    simulator.waitForFinished(5000);
    linkThread.quit();
    discoveryThread.quit();
    linkThread.wait();
    discoveryThread.wait();

    // What had to arrive: the simulator's documents, form-encoded.
    const EventDocuments event(archers, 2026);
    const QStringList types = w.types.split(',');
    const std::string account = "username=" + formEncoded(User) + "&password=" + formEncoded(Password) + "&data=";
    int intact = 0;
    int lost = 0;
    int duplicated = 0;
    std::vector<double> latencies;
    const int sent = relay.frames();
    for (int seq = 1; seq <= w.count; ++seq) {
        const Receiver::Arrival &a = receiver.arrivals()[size_t(seq)];
        if (a.copies == 0) {
            ++lost;
            continue;
        }
        // Three copies of one document count as two duplicates.
        duplicated += a.copies - 1;
        // The types take turns by sequence number: in the steady run 1 is a ranking, 2 a position,
        // 3 the matches and 4 a ranking again.
        const QString type = types.at((seq - 1) % types.size());
        const QByteArray doc = event.byType(type, seq);
        const std::string expected = account + formEncoded(std::string_view(doc.constData(), size_t(doc.size())));
        const std::string page = type == QLatin1String("position") ? "/merlox/updatepositions.php"
            : type == QLatin1String("matches")                     ? "/merlox/updatematches.php"
                                                                   : "/merlox/updateranking.php";
        // Intact means the right bytes at the right page; the page depends on the type.
        if (a.hash == bodyHash(expected) && a.path == page)
            ++intact;
        // Relies on the simulator sending in sequence order, so that document seq is the relay's
        // frame seq - 1. A frame the relay has not counted has no time to subtract.
        if (seq - 1 < sent)
            latencies.push_back((a.at - relay.writtenAt(seq - 1)) / 1e6);
    }
    qint64 lastArrival = 0;
    for (const Receiver::Arrival &a : receiver.arrivals())
        lastArrival = std::max(lastArrival, a.at);
    // From the first byte handed to the link to the last first copy received; lost documents keep
    // the time 0 and so do not affect the maximum.
    const double seconds = (lastArrival - relay.firstByteAt()) / 1e9;
    // The rate this run's CPU per document would allow with every core of the
    // machine busy all the time: the bridge's threads and the stand-ins (the
    // relay and the receiver) share them. The replayed burst has no simulator
    // running; for the others the simulator's CPU is not counted.
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    // With 2000 documents, 4 cores and 2 s of CPU time in all, this gives 2000 * 4 / 2 = 4000
    // documents per second.
    const double cpuBound = cpu + standIns > 0 ? (w.count - lost) * cores / (cpu + standIns) : 0.0;

    std::fprintf(
        figures,
        "RESULT workload=%s%s sent=%d received=%d intact=%d lost=%d duplicated=%d strays=%d popups=%d "
        "docs_per_s=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f rss_mb=%.1f cpu_s=%.3f main_cpu_s=%.3f link_cpu_s=%.3f "
        "other_cpu_s=%.3f standins_cpu_s=%.3f cores=%d cpu_bound_docs_per_s=%.0f idle_cpu_s=%.4f "
        "seconds=%.2f\n",
        qPrintable(w.name), p.value("site-mss").toInt() > 0 ? "" : "-loopback-mss", sent, receiver.posts(), intact,
        lost, duplicated, receiver.strays(), popups, seconds > 0 ? (w.count - lost) / seconds : 0.0,
        percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), rss, cpu, mainCpu, linkCpu,
        cpu - mainCpu - linkCpu, standIns, cores, cpuBound, idleCpu, seconds);
    Q_UNUSED(end);
    // Lost or altered documents fail the run; duplicates and strays are reported but do not change
    // the exit code.
    return intact == w.count ? 0 : 1;
}
