// Start-up time of the real program: from the moment it is spawned to the
// moment the X server maps its window. The watcher selects the root window's
// structure events before the program starts, so the program itself is not
// changed in any way.
//
//   bench_startup PROGRAM [QUIET_SECONDS]
//
// Prints "RESULT workload=startup startup_ms=..."; with QUIET_SECONDS, also
// the program's CPU seconds over that long with its window shown (and
// nothing connected) and its peak resident memory.

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

double nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double cpuSeconds(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char buffer[4096];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = 0;
    const char *p = std::strrchr(buffer, ')');
    if (!p)
        return -1;
    // Fields after the command name: state is the 3rd field of the line,
    // utime the 14th and stime the 15th.
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double peakRssMb(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb / 1024.0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_startup PROGRAM [QUIET_SECONDS]\n");
        return 2;
    }
    const double quietSeconds = argc > 2 ? std::atof(argv[2]) : 0;

    int screenNumber = 0;
    xcb_connection_t *x = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "bench_startup: no X display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t cookie = xcb_change_window_attributes_checked(x, it.data->root, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t *error = xcb_request_check(x, cookie)) {
        std::free(error);
        std::fprintf(stderr, "bench_startup: cannot watch the root window\n");
        return 1;
    }

    char *const childArgv[] = {argv[1], nullptr};
    pid_t pid;
    const double start = nowMs();
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, childArgv, environ) != 0) {
        std::perror("bench_startup: spawn");
        return 1;
    }

    double shown = -1;
    pollfd pfd {xcb_get_file_descriptor(x), POLLIN, 0};
    while (shown < 0 && nowMs() - start < 30000) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_MAP_NOTIFY && !reinterpret_cast<xcb_map_notify_event_t *>(event)->override_redirect
                && shown < 0)
                shown = nowMs();
            std::free(event);
        }
        if (shown >= 0 || xcb_connection_has_error(x))
            break;
        poll(&pfd, 1, 100);
    }

    std::printf("RESULT workload=startup startup_ms=%.1f", shown >= 0 ? shown - start : -1.0);
    if (shown >= 0 && quietSeconds > 0) {
        // Let the first frames settle, then nothing should run.
        usleep(1000000);
        const double before = cpuSeconds(pid);
        usleep(useconds_t(quietSeconds * 1e6));
        std::printf(" window_idle_cpu_s=%.3f program_rss_mb=%.1f", cpuSeconds(pid) - before, peakRssMb(pid));
    }
    std::printf("\n");
    std::fflush(stdout);

    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    xcb_disconnect(x);
    return shown >= 0 ? 0 : 1;
}
