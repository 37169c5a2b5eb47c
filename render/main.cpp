// tonebench-render: renders a session to a WAV file without a sound card or a window.
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "platform/tasks/Background.h"
#include "platform/tasks/Spawn.h"
#include "platform/units/system/SystemRegistry.h"
#include "render/OfflineRender.h"

namespace {

// The exit statuses that usageText() promises.
constexpr int rendered = 0, failed = 1, misused = 2;

// Progress in place on a terminal, in whole percents.
class Progress {
public:
    explicit Progress(bool shown) : shown_(shown) {}
    void show(double share) {
        // Truncated, so 0.999 shows as 99 and the line is not ended before the share reaches 1.
        const int percent = int(share * 100);
        if (!shown_ || percent == last_) return;
        last_ = percent;
        std::fprintf(stderr, "\rRendering… %3d %%", percent);
        if (percent == 100) std::fputc('\n', stderr);
    }
    // Ends a progress line still in place so that a message starts on a line of its own. Resetting
    // `last_` makes the next show() draw again even at the same percent; at 100 show() has already
    // ended the line.
    void interrupt() {
        if (shown_ && last_ >= 0 && last_ < 100) std::fputc('\n', stderr);
        last_ = -1;
    }

private:
    bool shown_;
    int last_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace tb::render;
    Options options;
    try {
        options = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tonebench-render: %s\n\n%s", error.what(), usageText().c_str());
        return misused;
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return rendered;
    }
    if (options.version) {
        std::printf("tonebench-render %s\n", TONEBENCH_VERSION);
        return rendered;
    }

    // A file size limit fails the write with its reason instead of killing the render.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication application(argc, argv);
    // With stderr sent to a file or pipe no progress is drawn, but warnings and errors are still
    // printed.
    Progress progress(isatty(STDERR_FILENO));
    Report report;
    report.warning = [&](const std::string& text) {
        progress.interrupt();
        std::fprintf(stderr, "tonebench-render: %s\n", text.c_str());
    };
    report.progress = [&](double share) { progress.show(share); };

    int status = rendered;
    auto render = tb::platform::spawn(renderSession(options, tb::platform::systemRegistry(), report));
    // The coroutine reaches its captures through this lambda object, so the lambda has to stay a
    // named variable that outlives the task; a temporary would leave them dangling.
    auto ending = [&]() -> tb::platform::Task<void> {
        try {
            co_await render;
        } catch (const std::exception& error) {
            progress.interrupt();
            std::fprintf(stderr, "tonebench-render: %s\n", error.what());
            status = failed;
        }
        // Reached after success and failure alike, since the catch above does not rethrow; without
        // it exec() would keep running.
        QCoreApplication::exit(status);
    };
    auto ended = tb::platform::spawn(ending());
    application.exec();
    tb::platform::finishBackgroundWork();
    // `status` was set by the task before the loop ended, so exec()'s own result is not needed.
    return status;
}
