// The program interface's figures, on the Inform 7 runtime and the parser
// workload (bench/api.sh builds them and runs this):
//   snapshot   a snapshot taken and put back while the game waits at a
//              prompt, in microseconds (median of batches);
//   reopen     a new session of a game already open in the process, run
//              to its first prompt, in milliseconds (median);
//   sessions   1,000 sessions open at once, each at its first prompt: the
//              process's resident memory in all, and per session;
//   threads    sessions of the parser workload on 1, 2 and N threads: the
//              commands run per second in all, against one thread's (best
//              of three runs each), and the processor time per command on
//              N threads against one thread's.
//
//   api_bench I7_IMAGE I7_COMMANDS PARSER_IMAGE PARSER_COMMANDS [THREADS]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vellum.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> read_lines(const char *path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

vellum_session *open_or_die(const char *path, uint32_t seed = 1)
{
    vellum_options options{};
    options.seed = seed;
    char *error = nullptr;
    vellum_session *s = vellum_open(path, &options, &error);
    if (!s) {
        std::fprintf(stderr, "api_bench: %s: %s\n", path, error ? error : "out of memory");
        std::exit(1);
    }
    return s;
}

// Sends a command as the game wants it; false once the game has ended.
bool play(vellum_session *s, const std::string &command)
{
    switch (vellum_get_state(s)) {
    case VELLUM_WAITING_LINE:
        vellum_send_line(s, command.data(), command.size());
        return true;
    case VELLUM_WAITING_KEY:
        vellum_send_key(s, command.empty() ? ' ' : static_cast<unsigned char>(command[0]));
        return true;
    default:
        return false;
    }
}

long resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void snapshot_figure(const char *image, const std::vector<std::string> &commands)
{
    vellum_session *s = open_or_die(image);
    for (size_t i = 0; i < 20 && i < commands.size(); i++)
        play(s, commands[i]);
    void *bytes = nullptr;
    size_t length = 0;
    std::vector<double> batches;
    for (int batch = 0; batch < 21; batch++) {
        constexpr int rounds = 200;
        Clock::time_point start = Clock::now();
        for (int i = 0; i < rounds; i++) {
            if (vellum_snapshot(s, &bytes, &length) != VELLUM_OK || vellum_restore(s, bytes, length) != VELLUM_OK) {
                std::fprintf(stderr, "api_bench: snapshot: %s\n", vellum_last_error(s));
                std::exit(1);
            }
            vellum_free(bytes);
        }
        batches.push_back(seconds_since(start) / rounds * 1e6);
    }
    vellum_snapshot(s, &bytes, &length);
    vellum_free(bytes);
    std::printf("snapshot  %.1f us for a snapshot and its restore (%zu bytes; target at most 50 us)\n",
                median(batches), length);
    vellum_close(s);
}

void reopen_figure(const char *image)
{
    vellum_session *first = open_or_die(image);
    std::vector<double> times;
    for (int i = 0; i < 101; i++) {
        Clock::time_point start = Clock::now();
        vellum_session *s = open_or_die(image);
        times.push_back(seconds_since(start) * 1e3);
        vellum_close(s);
    }
    std::printf("reopen    %.3f ms to the first prompt with the game open already (target at most 0.5 ms)\n",
                median(times));
    vellum_close(first);
}

void sessions_figure(const char *image)
{
    constexpr int count = 1000;
    long before = resident_kb();
    std::vector<vellum_session *> sessions;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; i++)
        sessions.push_back(open_or_die(image, static_cast<uint32_t>(i + 1)));
    double elapsed = seconds_since(start);
    long after = resident_kb();
    std::printf("sessions  %d open at their first prompt: %.1f MB resident in all, %.0f kB each "
                "(%.1f MB before them; %.2f s to open; target at most 1 GB)\n",
                count, after / 1024.0, double(after - before) / count, before / 1024.0, elapsed);
    for (vellum_session *s : sessions)
        vellum_close(s);
}

// What a run of sessions on threads gave: the commands run per second in
// all, and the processor time each command took on its thread.
struct Throughput {
    double per_second;
    double cpu_per_command;
};

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs sessions of the parser workload on `threads` threads, the same work
// on each (two sessions played through), all let go at once: the commands
// run in all over the time from then until the last thread is done.
Throughput throughput(const char *image, const std::vector<std::string> &commands, int threads)
{
    std::vector<long> done(threads);
    std::vector<double> cpu(threads);
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable go;
    bool started = false;
    int ready = 0;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> hold(lock);
                ready++;
                go.notify_all();
                go.wait(hold, [&] { return started; });
            }
            double cpu_start = thread_cpu_seconds();
            long n = 0;
            for (int round = 0; round < 2; round++) {
                vellum_session *s = open_or_die(image, static_cast<uint32_t>(t + 1));
                for (const std::string &c : commands) {
                    if (!play(s, c))
                        break;
                    n++;
                }
                vellum_close(s);
            }
            done[t] = n;
            cpu[t] = thread_cpu_seconds() - cpu_start;
        });
    }
    Clock::time_point start;
    {
        std::unique_lock<std::mutex> hold(lock);
        go.wait(hold, [&] { return ready == threads; });
        started = true;
        start = Clock::now();
    }
    go.notify_all();
    for (std::thread &w : workers)
        w.join();
    double elapsed = seconds_since(start);
    long total = 0;
    double total_cpu = 0;
    for (int t = 0; t < threads; t++) {
        total += done[t];
        total_cpu += cpu[t];
    }
    return {total / elapsed, total_cpu / total};
}

// Each count of threads is run three times, the counts taken in turn, and
// the best run of each is kept: on a machine that other work shares, a
// thread waits for a core at times, which says nothing of the sessions.
// The processor time a command takes on its thread, against one thread's,
// shows what the threads cost each other (locks, shared lines, memory).
void threads_figure(const char *image, const std::vector<std::string> &commands, int many)
{
    const int counts[3] = {1, 2, many};
    Throughput best[3] = {};
    for (int run = 0; run < 3; run++) {
        for (int i = 0; i < 3; i++) {
            Throughput t = throughput(image, commands, counts[i]);
            if (t.per_second > best[i].per_second)
                best[i] = t;
        }
    }
    std::printf("threads   %.0f commands/s on 1 thread, %.2f times that on 2, %.2f times on %d "
                "(%u cores here; target at least 10 times on 15 threads); processor time per command "
                "%.2f times one thread's on %d\n",
                best[0].per_second, best[1].per_second / best[0].per_second, best[2].per_second / best[0].per_second,
                many, std::thread::hardware_concurrency(), best[2].cpu_per_command / best[0].cpu_per_command, many);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: api_bench I7_IMAGE I7_COMMANDS PARSER_IMAGE PARSER_COMMANDS [THREADS]\n");
        return 2;
    }
    std::vector<std::string> i7_commands = read_lines(argv[2]);
    std::vector<std::string> parser_commands = read_lines(argv[4]);
    int many = argc > 5 ? std::atoi(argv[5]) : 15;
    snapshot_figure(argv[1], i7_commands);
    reopen_figure(argv[1]);
    sessions_figure(argv[1]);
    threads_figure(argv[3], parser_commands, many);
    return 0;
}
