#pragma once
// A one-line label that truncates its text at the tail when it does not fit.
#include <QLabel>

namespace tb::views {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tb::views
