/*
 * Turns clicks and Enter into checked commands and keeps the entry fields in step with the
 * supply's reports. A request goes through applyValue() or a button's lambda to apply(), which
 * checks the command and emits requested() or refused(). Reports come in through setReported(),
 * which fills the boxes. The arrays indexed by Field join the two paths: m_edited and m_pending
 * hold reports back while the user's own value counts, and m_known tells whether there is a value
 * to send at all.
 */
#include "ControlWidget.h"

#include <Settings.h>

#include <QtCore/QLocale>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>

#include <cmath>

namespace {

// Readings to wait for an applied value to be reported before the field shows what is.
constexpr int readingsToConfirm = 5;

// An entry field as wide as the readouts go; the supply's range is checked on applying, so
// that a value past it is refused with the range named instead of silently cut.
QDoubleSpinBox *spinBox(HostKit::Command::Kind kind, QWidget *parent)
{
    const HostKit::Settings::Row &row = *HostKit::Settings::rowOf(kind);
    auto *s = new QDoubleSpinBox(parent);
    s->setObjectName(QString::fromLatin1(row.control));
    s->setDecimals(row.decimals);
    s->setRange(0, row.controlMax);
    // setReported() takes a twentieth of this step as its tolerance: 0.1 / 20 = 0.005, half a unit
    // of the second decimal. A change here changes what counts as confirmed.
    s->setSingleStep(row.decimals == 2 ? 0.1 : 0.01);
    s->setSuffix(QLatin1Char(' ') + QString::fromLatin1(row.unit));
    // Without tracking, value() and valueChanged() lag behind the typing until the text is
    // interpreted; hence the textEdited() connection in the constructor and interpretText() in
    // eventFilter().
    s->setKeyboardTracking(false);
    s->setLocale(QLocale::c()); // same decimal point as the readouts
    return s;
}

QPushButton *button(const QString &text, const char *name, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

} // namespace

ControlWidget::ControlWidget(QWidget *parent) : QWidget(parent)
{
    using Kind = HostKit::Command::Kind;
    m_voltage = spinBox(Kind::Voltage, this);
    auto *setVoltage = button(tr("Set"), "setVoltage", this);
    m_current = spinBox(Kind::Current, this);
    auto *setCurrent = button(tr("Set"), "setCurrent", this);
    auto *outputOn = button(tr("On"), "outputOn", this);
    auto *outputOff = button(tr("Off"), "outputOff", this);
    m_ovpLevel = spinBox(Kind::OvpLevel, this);
    auto *setOvp = button(tr("Set"), "setOvpLevel", this);
    auto *ovpArm = button(tr("Arm"), "ovpArm", this);
    auto *ovpDisarm = button(tr("Disarm"), "ovpDisarm", this);
    m_ocpLevel = spinBox(Kind::OcpLevel, this);
    auto *setOcp = button(tr("Set"), "setOcpLevel", this);
    auto *ocpArm = button(tr("Arm"), "ocpArm", this);
    auto *ocpDisarm = button(tr("Disarm"), "ocpDisarm", this);
    m_slot = new QSpinBox(this);
    m_slot->setObjectName(QStringLiteral("slot"));
    m_slot->setRange(m_profile.ranges.firstSlot, m_profile.ranges.lastSlot);
    auto *save = button(tr("Save"), "save", this);
    auto *recall = button(tr("Recall"), "recall", this);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    QPalette p = m_message->palette();
    p.setColor(QPalette::WindowText, QColor(0xc6, 0x28, 0x28));
    m_message->setPalette(p);
    m_profileLabel = new QLabel(this);
    m_profileLabel->setObjectName(QStringLiteral("profile"));
    m_profileLabel->setWordWrap(true);

    auto *grid = new QGridLayout(this);
    auto row = [&](int r, const QString &label, QWidget *a, QWidget *b, QWidget *c = nullptr,
                   QWidget *d = nullptr) {
        auto *l = new QLabel(label, this);
        l->setBuddy(a);
        grid->addWidget(l, r, 0);
        grid->addWidget(a, r, 1);
        grid->addWidget(b, r, 2);
        if (c)
            grid->addWidget(c, r, 3);
        if (d)
            grid->addWidget(d, r, 4);
    };
    row(0, tr("&Voltage"), m_voltage, setVoltage);
    row(1, tr("C&urrent"), m_current, setCurrent);
    row(2, tr("Output"), outputOn, outputOff);
    row(3, tr("O&VP"), m_ovpLevel, setOvp, ovpArm, ovpDisarm);
    row(4, tr("O&CP"), m_ocpLevel, setOcp, ocpArm, ocpDisarm);
    row(5, tr("&Slot"), m_slot, save, recall);
    grid->addWidget(m_message, 6, 0, 1, 5);
    grid->addWidget(m_profileLabel, 7, 0, 1, 5);

    // Reading order: each row left to right, top to bottom.
    QWidget *const order[] = {m_voltage,  setVoltage, m_current, setCurrent, outputOn,   outputOff,
                              m_ovpLevel, setOvp,     ovpArm,    ovpDisarm,  m_ocpLevel, setOcp,
                              ocpArm,     ocpDisarm,  m_slot,    save,       recall};
    for (size_t i = 1; i < sizeof order / sizeof *order; ++i)
        setTabOrder(order[i - 1], order[i]);

    // eventFilter() casts what it watches to QAbstractSpinBox, so only spin boxes may be added
    // here. The slot box is left out: Enter there neither saves nor recalls.
    for (QAbstractSpinBox *s :
         {static_cast<QAbstractSpinBox *>(m_voltage), static_cast<QAbstractSpinBox *>(m_current),
          static_cast<QAbstractSpinBox *>(m_ovpLevel), static_cast<QAbstractSpinBox *>(m_ocpLevel)})
        s->installEventFilter(this);

    // Filled before forgetReported() below, which goes through the boxes and buttons by index. The
    // enum's order also has to match the list of reported values in setReported().
    m_boxes[VoltageField] = m_voltage;
    m_boxes[CurrentField] = m_current;
    m_boxes[OvpField] = m_ovpLevel;
    m_boxes[OcpField] = m_ocpLevel;
    m_set[VoltageField] = setVoltage;
    m_set[CurrentField] = setCurrent;
    m_set[OvpField] = setOvp;
    m_set[OcpField] = setOcp;
    m_kinds[VoltageField] = Kind::Voltage;
    m_kinds[CurrentField] = Kind::Current;
    m_kinds[OvpField] = Kind::OvpLevel;
    m_kinds[OcpField] = Kind::OcpLevel;
    for (int f = 0; f < FieldCount; ++f) {
        QDoubleSpinBox *box = m_boxes[f];
        // Typing, or stepping with the arrows or the wheel, is the user's.
        connect(box->findChild<QLineEdit *>(), &QLineEdit::textEdited, this,
                [this, f] { edited(Field(f)); });
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this, f] {
            if (!m_filling)
                edited(Field(f));
        });
    }
    forgetReported();
    setProfile(m_profile);

    connect(setVoltage, &QPushButton::clicked, this, [this] { applyValue(Kind::Voltage); });
    connect(setCurrent, &QPushButton::clicked, this, [this] { applyValue(Kind::Current); });
    connect(setOvp, &QPushButton::clicked, this, [this] { applyValue(Kind::OvpLevel); });
    connect(setOcp, &QPushButton::clicked, this, [this] { applyValue(Kind::OcpLevel); });
    const struct
    {
        QPushButton *button;
        Kind kind;
        bool on;
    } switches[] = {{outputOn, Kind::Output, true}, {outputOff, Kind::Output, false},
                    {ovpArm, Kind::Ovp, true},      {ovpDisarm, Kind::Ovp, false},
                    {ocpArm, Kind::Ocp, true},      {ocpDisarm, Kind::Ocp, false}};
    for (const auto &s : switches) {
        // kind and on are captured by value: the switches array is gone once the constructor
        // returns.
        connect(s.button, &QPushButton::clicked, this, [this, kind = s.kind, on = s.on] {
            HostKit::Command command;
            command.kind = kind;
            command.on = on;
            apply(command);
        });
    }
    for (const auto &[b, kind] : {std::pair {save, Kind::Save}, std::pair {recall, Kind::Recall}}) {
        connect(b, &QPushButton::clicked, this, [this, kind = kind] {
            HostKit::Command command;
            command.kind = kind;
            command.slot = m_slot->value();
            apply(command);
        });
    }
}

void ControlWidget::setProfile(const HostKit::SupplyProfile &profile)
{
    m_profile = profile;
    // QSpinBox moves a value outside the new range to the nearest end: slot 9 becomes 5 when
    // lastSlot is 5. The four value boxes keep their ranges; apply() checks them against
    // m_profile.
    m_slot->setRange(profile.ranges.firstSlot, profile.ranges.lastSlot);
    m_profileLabel->setText(tr("Ranges: %1").arg(profile.text()));
}

bool ControlWidget::setVoltageLimit(double volts)
{
    return m_limits.setVoltageLimit(volts);
}

bool ControlWidget::setCurrentLimit(double amps)
{
    return m_limits.setCurrentLimit(amps);
}

// clear() empties only the text and value() stays as it was, so m_known is what marks a field as
// having no value.
void ControlWidget::forgetReported()
{
    for (int f = 0; f < FieldCount; ++f) {
        m_known[f] = m_edited[f] = false;
        m_pending[f] = 0;
        m_boxes[f]->clear(); // empty, not 0
        m_set[f]->setEnabled(false);
    }
}

// The field now belongs to the user: setReported() passes it over until apply() accepts it or
// forgetReported() is called. A count still running for an earlier value is dropped, as the box no
// longer stands for that value.
void ControlWidget::edited(Field field)
{
    m_edited[field] = m_known[field] = true;
    m_pending[field] = 0;
    m_set[field]->setEnabled(true);
}

// Missing, focused and edited fields are left alone first; then a pending field waits for its
// value. A focused field leaves m_pending as it is, so after Enter the count starts only when the
// focus has left the box.
void ControlWidget::setReported(const PanelValues &values)
{
    const double reported[FieldCount]
        = {values.setVoltage, values.setCurrent, values.ovpLevel, values.ocpLevel};
    for (int f = 0; f < FieldCount; ++f) {
        QDoubleSpinBox *box = m_boxes[f];
        const double v = reported[f];
        if (std::isnan(v) || box->hasFocus() || m_edited[f])
            continue;
        if (m_pending[f] > 0) {
            // Applied but not reported yet: the old value would flash back meanwhile.
            const bool arrived = std::abs(v - box->value()) < box->singleStep() / 20;
            // With 12.00 applied and 5.00 still reported, the count falls from 5 to 0 over five
            // calls and the box keeps 12.00; the sixth call finds 0 and writes 5.00. A report of
            // 12.00 ends the wait at once.
            m_pending[f] = arrived ? 0 : m_pending[f] - 1;
            if (!arrived)
                continue;
        }
        // v is rounded as the box would show it: with two decimals, 12.004 equals a shown 12.00.
        // m_known is needed too: a cleared box whose value() is 0 would match a reported 0 and
        // stay empty with Set disabled.
        if (m_known[f] && box->value() == box->valueFromText(box->textFromValue(v)))
            continue; // shown already
        // valueChanged() is emitted inside setValue(); without the flag the report would count as
        // an edit and the field would stop following the supply.
        m_filling = true;
        box->setValue(v); // also fills a box left empty
        m_filling = false;
        m_known[f] = true;
        m_set[f]->setEnabled(true);
    }
}

QString ControlWidget::message() const
{
    return m_message->text();
}

bool ControlWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // interpretText() has to come first: it updates value(), which applyValue() reads, and may
        // call edited(), whose mark applyValue() clears once the value is accepted.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Enter applies the value typed so far; leaving the box does not.
            static_cast<QAbstractSpinBox *>(watched)->interpretText();
            for (int f = 0; f < FieldCount; ++f) {
                if (watched == m_boxes[f])
                    applyValue(m_kinds[f]);
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ControlWidget::applyValue(HostKit::Command::Kind kind)
{
    // Ends on the index whose kind matches, 2 for OvpLevel, or on the last one without a match; so
    // kind has to be one of m_kinds.
    int field = 0;
    while (field + 1 < FieldCount && m_kinds[field] != kind)
        ++field;
    // Enter gets here even while the Set button is disabled, so m_known is tested again.
    if (!m_known[field]) {
        const QString reason = tr("Nothing to set yet: the supply has not reported this value; "
                                  "type one first.");
        m_message->setText(reason);
        emit refused(reason);
        return;
    }
    HostKit::Command command;
    command.kind = kind;
    command.value = m_boxes[field]->value();
    // A refusal leaves m_edited as it was, so a typed value stays in the box to be corrected.
    if (apply(command)) {
        m_edited[field] = false;
        m_pending[field] = readingsToConfirm;
    }
}

bool ControlWidget::apply(const HostKit::Command &command)
{
    // The same checker as every other face: its line of the command language, with the
    // supply's range and the limits.
    const HostKit::CommandLanguage::Line line
        = HostKit::CommandLanguage(m_limits, m_profile).parse(command.text());
    // The command emitted is the parsed one, not the argument, so what is requested is what was
    // checked. A line that yields no command or several is not emitted.
    if (line.ok() && line.commands.size() == 1) {
        m_message->clear();
        emit requested(line.commands.constFirst());
        return true;
    }
    const QString reason = tr("Refused: %1; nothing sent.").arg(line.error);
    m_message->setText(reason);
    emit refused(reason);
    return false;
}
