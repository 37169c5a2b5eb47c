#pragma once
// The application's side of a session operation when there is no window: the strips
// and the piano keep their settings and nothing is shown.
#include "session/Restore.h"

namespace tb::test {

class QuietDesk : public Desk {
public:
    Level level(int32_t) const override { return {}; }
    Piano piano() const override { return {}; }
    void closePicker() override {}
    void panic() override {}
    void setPiano(const Piano&) override {}
    void showTempo(double) override {}
    void showLevel(int32_t, const Level&) override {}
    void applyLevel(int32_t) override {}
    void refresh() override {}
};

}  // namespace tb::test
