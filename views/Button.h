#pragma once
// A push button whose action is a stored callback. Its title is truncated at the
// tail when the button is too narrow; it takes no keyboard focus.
#include <QPushButton>
#include <functional>

namespace tb::views {

class Button : public QPushButton {
    Q_OBJECT
public:
    explicit Button(const QString& title = {}, std::function<void()> activate = [] {},
                    QWidget* parent = nullptr);

    std::function<void()> activate;
    // What pressing the button does: calls `activate`.
    void run();

    QString title() const { return title_; }
    void setTitle(const QString& title);
    QColor tint() const { return tint_; }
    void setTint(const QColor& tint);
    bool bordered() const { return bordered_; }
    void setBordered(bool bordered);
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment alignment);
    // A small down chevron instead of a title.
    void setChevron(bool chevron);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QColor tint_;
    bool bordered_ = true;
    bool chevron_ = false;
    Qt::Alignment alignment_ = Qt::AlignCenter;
};

}  // namespace tb::views
