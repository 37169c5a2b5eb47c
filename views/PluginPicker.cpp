/*
 * Builds the picker's widgets once, then drives them from the search text. The plug-ins are first
 * narrowed to those for this slot's kind; after that refresh filters them by name into results_,
 * refills the table and selects the first match. Table row n and results_[n] stand for the same
 * entry, so mouse and keyboard picks both look the plug-in up by row. Table picks, reload and
 * remove end in choose, which closes the popover before assigning; the menus go through popUp
 * instead. Keyboard focus stays in the search field throughout, and its event filter moves the
 * table's selection.
 */
#include "views/PluginPicker.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QStyle>

#include "catalog/PickerModel.h"
#include "views/Button.h"
#include "views/Colors.h"
#include "views/Geometry.h"

namespace tb::views {

namespace {

// The frames in buildView are laid out within this fixed size, with y counted up from the bottom
// edge. The search field at y 300 with height 28 reaches 328, which leaves 10 of the 338 above it.
constexpr int viewWidth = 346;
constexpr int viewHeight = 338;

QRect frame(int x, int y, int width, int height) {
    return fromBottomLeft(x, y, width, height, viewHeight).toRect();
}

}  // namespace

// Members initialise in the order the class declares them, slot_ before instrument_, so
// isInstrumentSlot reads the slot already moved in. Reordering those declarations would break
// this.
PluginPicker::PluginPicker(PickerSlot slot, const std::vector<Plugin>& plugins, bool catalogReady,
                           PickerActions actions, QWidget* parent)
    : QWidget(parent),
      slot_(std::move(slot)),
      instrument_(isInstrumentSlot(slot_.index)),
      catalogReady_(catalogReady),
      actions_(std::move(actions)) {
    catalog_ = pluginsForSlot(plugins, instrument_);
    results_ = catalog_;
    // The widgets must exist before refresh, which reads the search text and writes to the table
    // and label.
    buildView();
    refresh();
}

void PluginPicker::buildView() {
    setFixedSize(viewWidth, viewHeight);
    setPalette(darkPalette());
    setAutoFillBackground(true);

    search_ = new QLineEdit(this);
    search_->setGeometry(frame(10, 300, 326, 28));
    search_->setPlaceholderText(tr("Search plug-ins by name"));
    search_->setClearButtonEnabled(true);
    // The picker sees the field's key presses before the field does; see eventFilter.
    search_->installEventFilter(this);
    setFocusProxy(search_);  // whoever focuses the picker types into its search
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });

    table_ = new QTableWidget(0, 2, this);
    table_->setObjectName("plugin");
    table_->setGeometry(frame(6, 44, 334, 248));
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(24 + 2);
    // The columns take 208 + 110 = 318 of the table's 334 pixels. With the horizontal scroll bar
    // off, anything wider would be cut off.
    table_->setColumnWidth(0, 204 + 4);
    table_->setColumnWidth(1, 106 + 4);
    table_->setShowGrid(false);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A click on a row must not take the focus from the search field, where the arrow keys and
    // Return are caught.
    table_->setFocusPolicy(Qt::NoFocus);
    table_->setTextElideMode(Qt::ElideRight);
    table_->setWordWrap(false);
    table_->viewport()->setAutoFillBackground(false);
    table_->setStyleSheet("QTableWidget { background: transparent; }"
                          "QTableWidget::item { padding-left: 4px; }");
    // choose takes an optional, so the entry is copied into a temporary here. That copy stays
    // valid even if closing the popover destroys results_.
    connect(table_, &QTableWidget::clicked, this, [this](const QModelIndex& index) {
        if (index.row() >= 0 && size_t(index.row()) < results_.size())
            choose(results_[size_t(index.row())]);
    });

    empty_ = new QLabel(tr("No matches"), this);
    empty_->setGeometry(frame(10, 160, 326, 24));
    empty_->setAlignment(Qt::AlignCenter);
    QPalette secondary = empty_->palette();
    secondary.setColor(QPalette::WindowText, color::secondaryLabel());
    empty_->setPalette(secondary);

    // Every action holds the picker and its button weakly.
    QPointer<PluginPicker> self(this);
    // The menu is named by a pointer to a PickerActions member, so its builder is looked up when
    // the button is pressed; popUp ignores an empty one.
    auto menuButton = [&](const QString& title, QRect geometry,
                          std::function<std::unique_ptr<QMenu>()> PickerActions::*menu) {
        auto* button = new Button(title + " \u25BE", {}, this);
        button->setGeometry(geometry);
        QPointer<Button> weak(button);
        button->activate = [self, weak, menu] {
            if (self && weak) self->popUp(weak, self->actions_.*menu);
        };
        return button;
    };
    // The bottom row spans x 8–118, 120–223, 224–258, 260–296 and 300–336, so widening one button
    // means moving its neighbours.
    maker_ = menuButton(tr("Manufacturer"), frame(8, 8, 110, 28), &PickerActions::makerMenu);
    // On other slots input_ stays null, and inputButton() returns null.
    if (instrument_)
        input_ = menuButton(tr("Audio Input"), frame(120, 8, 103, 28), &PickerActions::inputMenu);
    // Reload chooses the slot's own plug-in again and remove chooses nothing, so both get the same
    // check and closing as a table pick. Both pointers stay null when the slot has no plug-in.
    if (slot_.plugin) {
        auto symbolButton = [&](QRect geometry, const char* theme, QStyle::StandardPixmap fallback,
                                const QString& description, std::optional<Plugin> choice) {
            auto* button = new QToolButton(this);
            button->setGeometry(geometry);
            button->setFocusPolicy(Qt::NoFocus);
            button->setIcon(QIcon::fromTheme(theme, button->style()->standardIcon(fallback)));
            button->setAccessibleName(description);
            connect(button, &QToolButton::clicked, this, [self, choice] {
                if (self) self->choose(choice);
            });
            return button;
        };
        reload_ = symbolButton(frame(260, 8, 36, 28), "view-refresh", QStyle::SP_BrowserReload,
                               tr("Reload"), slot_.plugin);
        // A plug-in that is assigned but has no live instance is offered as a retry.
        reload_->setToolTip(slot_.loaded ? tr("Reload") : tr("Retry"));
        remove_ = symbolButton(frame(300, 8, 36, 28), "user-trash", QStyle::SP_TrashIcon,
                               tr("Remove"), std::nullopt);
        remove_->setToolTip(tr("Remove"));
    }
    if (slot_.loaded) {
        presets_ = new QToolButton(this);
        presets_->setGeometry(frame(224, 8, 34, 28));
        presets_->setFocusPolicy(Qt::NoFocus);
        presets_->setIcon(QIcon::fromTheme("document-open", presets_->style()->standardIcon(QStyle::SP_DirOpenIcon)));
        presets_->setAccessibleName(tr("Presets"));
        presets_->setToolTip(tr("Presets"));
        connect(presets_, &QToolButton::clicked, this, [self] {
            if (self) self->popUp(self->presets_, self->actions_.presetMenu);
        });
    }
}

void PluginPicker::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    search_->setFocus();
}

void PluginPicker::catalogArrived(const std::vector<Plugin>& plugins) {
    catalogReady_ = true;
    // Filtering again through refresh keeps whatever the user typed while waiting for the catalog.
    catalog_ = pluginsForSlot(plugins, instrument_);
    refresh();
}

void PluginPicker::refresh() {
    empty_->setText(catalogReady_ ? tr("No matches") : tr("Finding plug-ins\u2026"));
    results_ = filterPlugins(catalog_, search_->text());
    fillTable();
    empty_->setVisible(results_.empty());
    // With the top match selected, Return right after typing picks it.
    if (!results_.empty()) select(0);
}

void PluginPicker::fillTable() {
    // The table owns its items: clearing deletes the old cells, and setItem hands over the new
    // ones.
    table_->clearContents();
    table_->setRowCount(int(results_.size()));
    for (size_t row = 0; row < results_.size(); ++row) {
        const Plugin& p = results_[row];
        QString name = QString::fromStdString(p.name);
        QString brand = QString::fromStdString(p.brand);
        QString tip = name + " \u00B7 " + brand;
        auto* nameCell = new QTableWidgetItem(name);
        nameCell->setFont(systemFont(13));
        nameCell->setForeground(color::label());
        nameCell->setToolTip(tip);
        auto* brandCell = new QTableWidgetItem(brand);
        brandCell->setFont(systemFont(11));
        brandCell->setForeground(color::secondaryLabel());
        brandCell->setToolTip(tip);
        table_->setItem(int(row), 0, nameCell);
        table_->setItem(int(row), 1, brandCell);
    }
}

void PluginPicker::select(int row) {
    // Out-of-range rows are ignored, which stops the arrow keys at both ends. With no selection
    // (-1), Down asks for row 0 and Up for -2, which does nothing.
    if (row < 0 || size_t(row) >= results_.size()) return;
    table_->selectRow(row);
    table_->scrollTo(table_->model()->index(row, 0));
}

bool PluginPicker::eventFilter(QObject* watched, QEvent* event) {
    if (watched != search_ || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    // The table can keep a current row without a selection, so the selection is checked first.
    int selected = table_->selectionModel()->hasSelection() ? table_->currentRow() : -1;
    switch (static_cast<QKeyEvent*>(event)->key()) {
    case Qt::Key_Down: select(selected + 1); return true;
    case Qt::Key_Up: select(selected - 1); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (selected >= 0 && size_t(selected) < results_.size()) choose(results_[size_t(selected)]);
        // Return is swallowed even when nothing matches. No member is read after choose, since the
        // picker may be gone by then.
        return true;
    case Qt::Key_Escape:
        if (actions_.closePopover) actions_.closePopover();
        return true;
    // Returning false lets the field handle ordinary typing.
    default: return false;
    }
}

// The reference is used after the popover closes, so callers must pass a value that does not live
// inside the picker.
void PluginPicker::choose(const std::optional<Plugin>& plugin) {
    // A missing check counts as a changed slot: nothing is closed or assigned.
    if (!actions_.current || !actions_.current()) return;
    // Closing the popover may delete this picker; keep what is needed.
    auto assign = actions_.assign;
    if (actions_.closePopover) actions_.closePopover();
    if (assign) assign(plugin);
}

void PluginPicker::popUp(QWidget* button, const std::function<std::unique_ptr<QMenu>()>& build) {
    if (!actions_.current || !actions_.current() || !build) return;
    bool picked = false;
    std::unique_ptr<QMenu> menu = build();
    if (!menu) return;
    // Submenus are walked recursively, which needs a std::function the lambda can call by name.
    // The connections have the menu as context and end with it, before the local `picked` they
    // refer to goes away.
    std::function<void(QMenu*)> watch = [&](QMenu* m) {
        for (QAction* action : m->actions()) {
            if (action->menu()) watch(action->menu());
            else connect(action, &QAction::triggered, menu.get(), [&picked] { picked = true; });
        }
    };
    watch(menu.get());
    QPointer<PluginPicker> self(this);
    // exec runs its own event loop, in which the picker may be deleted; self is tested before any
    // member is touched.
    menu->exec(button->mapToGlobal(button->rect().bottomLeft()));
    if (!self) return;
    // A pick ends the picker's work, while a dismissed menu returns the user to the search.
    if (picked) {
        if (actions_.closePopover) actions_.closePopover();
    } else {
        search_->setFocus();
    }
}

}  // namespace tb::views
