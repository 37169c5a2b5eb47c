/*
 * Runs one channel strip, for a track or the master: four slot rows, a meter, a fader and the
 * buttons below. Changes to fader, pan, mute and tempo, by hand or from a controller, end in
 * applyLevel, which sends the levels to the engine, rewrites the readouts and calls refresh.
 * refresh redraws from the console's current rack and the strip's own muted and sequencing flags.
 * The master reuses the same widgets differently: its lower buttons drive the transport, and a
 * tempo stepper takes the place of pan.
 */
#include "views/StripView.h"

#include <QPainter>
#include <cmath>

#include "rack/Levels.h"
#include "rack/Rack.h"
#include "views/Colors.h"
#include "views/Console.h"
#include "views/Geometry.h"
#include "views/LearnMenu.h"
#include "views/SlotRow.h"

namespace tb::views {

namespace {

QLabel* makeLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(monospacedDigitFont(11));
    return label;
}

// Changes a copy of the label's own palette, so its other colours stay as they are.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}
}  // namespace

StripView::StripView(int32_t index, Console& console, QWidget* parent)
    : QWidget(parent), index_(index), console_(console) {
    QString title = isMaster() ? tr("Master")
                               : tr("Track %1").arg(QChar(char16_t(u'A' + index)));
    heading_ = new Button(title, {}, this);
    heading_->setAlignment(Qt::AlignLeft);
    heading_->setFont(systemFont(13, QFont::DemiBold));
    heading_->setBordered(false);
    if (!isMaster()) heading_->activate = [this] { console_.focusTrack(index_); };

    // Rows are numbered across all strips: strip 2 holds 8 to 11, and strip 4 holds 16 to 19, the
    // last being the output row.
    for (int32_t i = 0; i < 4; ++i) rows_.push_back(new SlotRow(4 * index_ + i, console_, *this));

    meter_ = new Meter(this);

    fader_ = new DoubleSlider(Qt::Vertical, -60, 6, isMaster() ? 0 : -6, this);
    pan_ = new DoubleSlider(Qt::Horizontal, -1, 1, 0, this);
    fader_->action = [this] { applyLevel(); };
    pan_->action = [this] { applyLevel(); };
    fader_->setAccessibleName(tr("Volume in dB"));
    pan_->setAccessibleName(tr("Pan"));

    readout_ = makeLabel(this);
    detail_ = makeLabel(this);
    detail_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextColor(readout_, color::label());
    setTextColor(detail_, color::secondaryLabel());

    mute_ = new Button(tr("Mute"), {}, this);
    test_ = new Button(tr("Test Sequence"), {}, this);
    tempo_ = new Stepper(this);

    offerLearnMenu(fader_, [this] { return learnMenu(engine::ControlKind::fader); });
    if (isMaster()) {
        pan_->hide();
        // The range comes before the value: under the stepper's default 0 to 100, a tempo of 120
        // would be clamped to 100.
        tempo_->setRange(30, 300);
        tempo_->setDoubleValue(engine().tempo());
        tempo_->action = [this] { changeTempo(); };
        mute_->setTitle(tr("Return to Bar 1"));
        mute_->activate = [this] { console_.returnToBarOne(); };
        test_->activate = [this] { console_.toggleTransport(); };
    } else {
        tempo_->hide();
        offerLearnMenu(pan_, [this] { return learnMenu(engine::ControlKind::pan); });
        offerLearnMenu(mute_, [this] { return learnMenu(engine::ControlKind::mute); });
        mute_->activate = [this] { toggleMute(); };
        test_->activate = [this] { toggleSequence(); };
    }
    // Sends the starting levels to the engine and fills the readouts. It comes last because it
    // uses the rows, sliders, labels and stepper made above, and the console must already have a
    // rack with an engine.
    applyLevel();
}

QString StripView::readoutText(double dB) {
    // The fader's lowest position, -60, reads as silence.
    if (dB <= -60) return tr("\u2212\u221e dB");
    return QString::asprintf("%+.1f dB", dB);
}

QString StripView::panText(double pan) {
    // Truncates towards zero: 0.256 gives R25, -0.5 gives L50, and anything within one percent of
    // the middle gives C.
    long n = static_cast<long>(std::trunc(pan * 100));
    if (n == 0) return QStringLiteral("C");
    return n < 0 ? QStringLiteral("L%1").arg(-n) : QStringLiteral("R%1").arg(n);
}

void StripView::applyLevel() {
    ++console_.currentRack().revision;
    float dB = fader_->floatValue();
    // Mute goes into the gain only. The engine also gets the dB value and the flag separately, and
    // the readout keeps showing the fader's position while muted.
    float gain = faderGain(dB, muted);
    float p = pan_->floatValue();
    engine().level(gain, p, index_);
    engine().faderState(dB, muted, index_);
    readout_->setText(readoutText(dB));
    if (isMaster()) detail_->setText(tr("%1 BPM").arg(tempo_->integerValue()));
    else detail_->setText(tr("Pan %1").arg(panText(pan_->doubleValue())));
    refresh();
}

void StripView::toggleMute() {
    muted = !muted;
    applyLevel();
}

void StripView::toggleSequence() {
    ++console_.currentRack().revision;
    sequencing = !sequencing;
    engine().sequence(sequencing, index_);
    // Switching a sequence on while the transport is stopped also calls returnToBarOne; switching
    // it off leaves the transport alone.
    if (sequencing && !engine().playing()) console_.returnToBarOne();
    refresh();
}

void StripView::changeTempo() {
    engine().setTempo(tempo_->doubleValue());
    applyLevel();
}

// Following JACK, the stepper shows JACK's tempo and is not the player's to change.
void StripView::showJackTempo() {
    const bool following = engine().jackTransport() == platform::audio::TransportMode::follow;
    tempo_->setEnabled(!following);
    if (!following) return;
    const double bpm = engine().clock()->bpm.load();
    // Written as a negation so that NaN is rejected along with zero and negative tempos.
    if (!(bpm > 0) || bpm == tempo_->doubleValue()) return;
    // This does not fire the stepper's action, so JACK's tempo is not sent back through
    // changeTempo.
    tempo_->setDoubleValue(bpm);
    // The fraction is dropped: 127.6 shows as 127 BPM.
    detail_->setText(tr("%1 BPM").arg(tempo_->integerValue()));
}

// The value is in the control's own units, dB for the fader and -1 to 1 for pan; mute is on above
// 0.5.
void StripView::showMoved(engine::ControlKind kind, float value) {
    if (kind == engine::ControlKind::fader) fader_->setDoubleValue(value);
    else if (kind == engine::ControlKind::pan) pan_->setDoubleValue(value);
    else if (kind == engine::ControlKind::mute) muted = value > 0.5f;
    applyLevel();
}

std::unique_ptr<QMenu> StripView::learnMenu(engine::ControlKind kind) {
    return views::learnMenu(console_.currentRack().learn, {kind, index_, 0});
}

// Looked up on every call, so it follows whichever rack the console returns.
engine::Render& StripView::engine() { return *console_.currentRack().engine; }

void StripView::refresh() {
    // The rows need the mute flag because an instrument row's power light shows it.
    for (auto* row : rows_) row->refresh(console_.currentRack(), muted);
    // What moves each control, where a controller is bound.
    const MidiLearn& learn = console_.currentRack().learn;
    fader_->setToolTip(learnText(learn, {engine::ControlKind::fader, index_, 0}));
    pan_->setToolTip(learnText(learn, {engine::ControlKind::pan, index_, 0}));
    if (!isMaster()) mute_->setToolTip(learnText(learn, {engine::ControlKind::mute, index_, 0}));
    bool focused = console_.currentRack().focus == index_;
    heading_->setTint(focused ? color::accent() : color::label());
    // Only stored here; paintEvent draws it after the update() below.
    border_ = focused ? color::accent() : isMaster() ? QColor(73, 73, 80) : QColor(48, 48, 54);
    if (isMaster()) {
        test_->setTitle(engine().playing() ? tr("\u25a0  Stop") : tr("\u25b6  Play"));
        test_->setTint(color::accent());
        // The stepper follows JACK only as often as the master strip is refreshed.
        showJackTempo();
    } else {
        mute_->setTitle(muted ? tr("Muted") : tr("Mute"));
        mute_->setTint(muted ? color::yellow() : color::label());
        test_->setTitle(sequencing ? tr("Sequence On") : tr("Test Sequence"));
        test_->setTint(sequencing ? color::accent() : color::label());
    }
    update();
}

void StripView::resizeEvent(QResizeEvent*) { layoutStrip(); }

void StripView::layoutStrip() {
    const int w = width(), h = height();
    if (w <= 0 || h <= 0) return;
    // The 259 is 110 below the meter plus 149 above it. At height 400 the meter is 141 tall and
    // ends at 251, just under the last slot row at 400 - 56 - 87 = 257.
    const int a = w / 2, m = std::max(h - 259, 0);
    place(heading_, 8, h - 27, w - 16, 24);
    // Rows are 26 high and 29 apart, which leaves gaps of 3.
    for (int i = 0; i < int(rows_.size()); ++i) place(rows_[i], 6, h - 56 - 29 * i, w - 12, 26);
    place(meter_, a - 52, 110, 60, m);
    place(fader_, a + 18, 110, 26, m);
    place(readout_, 7, 89, a - 6, 16);
    // On the master the BPM text sits in the band left free by the hidden pan slider, beside the
    // stepper; on a track the pan text shares the readout's line.
    if (isMaster()) place(detail_, 7, 64, w - 42, 16);
    else place(detail_, a - 1, 89, w - a - 6, 16);
    place(tempo_, w - 30, 59, 20, 26);
    place(pan_, 6, 62, w - 12, 20);
    place(mute_, 5, 32, w - 10, 26);
    place(test_, 5, 5, w - 10, 26);
}

void StripView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(border_, 1));
    painter.setBrush(QColor(34, 34, 37));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
}

}  // namespace tb::views
