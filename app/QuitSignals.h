#pragma once
// SIGINT and SIGTERM as quit requests: the handler only writes to a pipe, which the
// main thread's event loop reads, so the orderly quit runs there. A second signal,
// while the first is still being served, ends the process at once.
#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace tb {

class QuitSignals : public QObject {
public:
    // Main thread, once per process. Also lets a write past the file size limit fail
    // with an error, as a full disk would, instead of ending the process.
    explicit QuitSignals(std::function<void()> quit);
    ~QuitSignals() override;

private:
    std::function<void()> quit_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tb
