#include "ReadoutWidget.h"

#include <QtCore/QDateTime>
#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtGui/QFontMetrics>
#include <QtGui/QHelpEvent>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolTip>

#include <algorithm>
#include <cmath>

namespace {

const QColor offBackground(0xe0, 0xe0, 0xe0);
const QColor offText(0x75, 0x75, 0x75);
const QColor staleText(0x9e, 0x9e, 0x9e);

QLabel *valueLabel(const char *name, int scale, QWidget *parent)
{
    auto *l = new QLabel(QStringLiteral("--"), parent);
    l->setObjectName(QString::fromLatin1(name));
    QFont f = l->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * scale);
    f.setStyleHint(QFont::Monospace);
    l->setFont(f);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setFixedSize(l->fontMetrics().horizontalAdvance(QStringLiteral("00.000 W")),
                    l->sizeHint().height());
    return l;
}

// A label of a fixed size is repainted on a new text without laying out the window again, which
// cost more than the repaint, several times a second. It grows when a text does not fit.
void setPinnedText(QLabel *label, const QString &text)
{
    if (label->text() == text)
        return;
    // Measured only when longer: digits are of one width in the fonts of a desktop, and
    // measuring costs as much as the repaint.
    if (text.size() > label->text().size()) {
        const int needed = label->fontMetrics().horizontalAdvance(text) + 2 * label->margin();
        if (needed > label->width())
            label->setFixedWidth(needed);
    }
    label->setText(text);
}

// The view is brought up to date several times a second: a widget is touched only where
// something changed, since each change costs a palette resolution and a repaint.
void setTextColour(QLabel *label, const QColor &text)
{
    if (label->palette().color(QPalette::WindowText) == text)
        return;
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, text);
    label->setPalette(p);
}

void paint(QLabel *label, const QColor &background, const QColor &text)
{
    if (label->palette().color(QPalette::Window) == background
        && label->palette().color(QPalette::WindowText) == text)
        return;
    QPalette p = label->palette();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    label->setPalette(p);
}

} // namespace

ReadoutWidget::ReadoutWidget(QWidget *parent) : QWidget(parent)
{
    auto *grid = new QGridLayout(this);
    grid->addWidget(new QLabel(tr("Set"), this), 0, 1, Qt::AlignRight);
    grid->addWidget(new QLabel(tr("Measured"), this), 0, 2, Qt::AlignRight);
    m_setV = valueLabel("setVoltage", 1, this);
    m_setA = valueLabel("setCurrent", 1, this);
    m_setW = valueLabel("setPower", 1, this);
    m_measV = valueLabel("measVoltage", 2, this);
    m_measA = valueLabel("measCurrent", 2, this);
    m_measW = valueLabel("measPower", 2, this);
    const QString names[] = {tr("Voltage"), tr("Current"), tr("Power")};
    QLabel *const set[] = {m_setV, m_setA, m_setW};
    QLabel *const meas[] = {m_measV, m_measA, m_measW};
    for (int row = 0; row < 3; ++row) {
        grid->addWidget(new QLabel(names[row], this), row + 1, 0);
        grid->addWidget(set[row], row + 1, 1);
        grid->addWidget(meas[row], row + 1, 2);
    }

    auto *lights = new QHBoxLayout;
    const char *const texts[IndicatorCount] = {"CV", "CC", "OUT", "OVP", "OCP"};
    const char *const objectNames[IndicatorCount]
        = {"cvIndicator", "ccIndicator", "outputIndicator", "ovpIndicator", "ocpIndicator"};
    for (int i = 0; i < IndicatorCount; ++i) {
        auto *l = new QLabel(QString::fromLatin1(texts[i]), this);
        l->setObjectName(QString::fromLatin1(objectNames[i]));
        l->setAlignment(Qt::AlignCenter);
        l->setAutoFillBackground(true);
        l->setMargin(4);
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
        l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QStringLiteral("OVP --")) + 12);
        m_indicators[i] = l;
        lights->addWidget(l);
    }
    grid->addLayout(lights, 4, 0, 1, 3);

    m_ovpLevel = new QLabel(this);
    m_ovpLevel->setObjectName(QStringLiteral("ovpLevel"));
    m_ocpLevel = new QLabel(this);
    m_ocpLevel->setObjectName(QStringLiteral("ocpLevel"));
    grid->addWidget(new QLabel(tr("OVP level"), this), 5, 0);
    grid->addWidget(m_ovpLevel, 5, 1, 1, 2, Qt::AlignRight);
    grid->addWidget(new QLabel(tr("OCP level"), this), 6, 0);
    grid->addWidget(m_ocpLevel, 6, 1, 1, 2, Qt::AlignRight);
    m_time = new QLabel(this);
    m_time->setObjectName(QStringLiteral("lastReading"));
    // Wide enough for each of its texts, in bold as when stale, so that a new one lays nothing
    // out again.
    {
        QFont bold = m_time->font();
        bold.setBold(true);
        const QFontMetrics metrics(bold);
        const QDateTime sample(QDate(2000, 12, 30), QTime(23, 59, 58));
        int width = metrics.horizontalAdvance(timeText(QDateTime(), false, 0));
        // 99 s: the widest "less than N s ago" likely to be asked for; it grows if need be.
        for (int timeoutMs : {0, 99000}) {
            for (bool stale : {false, true})
                width = std::max(width,
                                 metrics.horizontalAdvance(timeText(sample, stale, timeoutMs)));
        }
        m_time->setFixedSize(width, std::max(m_time->sizeHint().height(), metrics.height()));
    }
    grid->addWidget(m_time, 7, 0, 1, 3);
    m_time->installEventFilter(this);

    // Armed for the moment the last reading grows stale (see updateView()): no wake-up while
    // readings keep coming.
    m_staleCheck.setSingleShot(true);
    connect(&m_staleCheck, &QTimer::timeout, this, [this] {
        if ((m_toldStale || timedOut()) != m_shownStale)
            updateView();
        else
            armStaleCheck();
    });
    updateView();
}

QColor ReadoutWidget::litColour(Indicator which)
{
    switch (which) {
    case CvIndicator:
    case OutputIndicator:
        return QColor(0x2e, 0x7d, 0x32);
    case CcIndicator:
        return QColor(0xe6, 0x51, 0x00);
    case OvpIndicator:
    case OcpIndicator:
    case IndicatorCount:
        break;
    }
    return QColor(0x15, 0x65, 0xc0);
}

QString ReadoutWidget::formatValue(double value, int decimals, const QString &unit)
{
    if (std::isnan(value))
        return QStringLiteral("--");
    return QLocale::c().toString(value, 'f', decimals) + QLatin1Char(' ') + unit;
}

QString ReadoutWidget::timeText(const QDateTime &time, bool stale, int staleTimeoutMs)
{
    if (!time.isValid())
        return tr("No reading yet");
    const QString at = time.toLocalTime().toString(Qt::ISODate);
    if (stale)
        return tr("Stale since %1").arg(at);
    if (staleTimeoutMs <= 0)
        return tr("Last reading %1").arg(at);
    // Not the time itself: a text that changed with every reading would repaint the window
    // once a second, which cost more than all else the panel draws (bench_panel). The time
    // is in the tooltip.
    return tr("Last reading less than %1 s ago").arg((staleTimeoutMs + 999) / 1000);
}

bool ReadoutWidget::sameShown(const PanelValues &a, const PanelValues &b)
{
    const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return same(a.setVoltage, b.setVoltage) && same(a.setCurrent, b.setCurrent)
        && same(a.setPower, b.setPower) && same(a.measVoltage, b.measVoltage)
        && same(a.measCurrent, b.measCurrent) && same(a.measPower, b.measPower)
        && same(a.ovpLevel, b.ovpLevel) && same(a.ocpLevel, b.ocpLevel) && a.mode == b.mode
        && a.output == b.output && a.ovp == b.ovp && a.ocp == b.ocp
        && a.time.isValid() == b.time.isValid();
}

void ReadoutWidget::setValues(const PanelValues &values)
{
    const bool unchanged = sameShown(m_values, values);
    m_values = values;
    // A reading like the last one, a second later: nothing on show changes.
    if (unchanged && (m_toldStale || timedOut()) == m_shownStale) {
        armStaleCheck();
        return;
    }
    updateView();
}

bool ReadoutWidget::eventFilter(QObject *watched, QEvent *event)
{
    // The exact time, made when asked for.
    if (watched == m_time && event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        if (m_values.time.isValid())
            QToolTip::showText(
                help->globalPos(),
                tr("Last reading %1").arg(m_values.time.toLocalTime().toString(Qt::ISODate)),
                m_time);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ReadoutWidget::setStale(bool stale)
{
    // Told again on every reading and every second: nothing to do unless it changes.
    if (stale == m_toldStale)
        return;
    m_toldStale = stale;
    updateView();
}

void ReadoutWidget::setStaleTimeout(int ms)
{
    m_staleTimeoutMs = ms;
    updateView();
}

bool ReadoutWidget::timedOut() const
{
    return m_staleTimeoutMs > 0 && m_values.time.isValid()
        && m_values.time.msecsTo(QDateTime::currentDateTimeUtc()) > m_staleTimeoutMs;
}

void ReadoutWidget::armStaleCheck()
{
    if (m_shownStale || m_staleTimeoutMs <= 0 || !m_values.time.isValid()) {
        m_staleCheck.stop();
        return;
    }
    const qint64 age = m_values.time.msecsTo(QDateTime::currentDateTimeUtc());
    // A little after the timeout, so that timedOut() holds when it fires.
    m_staleCheck.start(
        int(std::clamp<qint64>(m_staleTimeoutMs - age + 20, 1, m_staleTimeoutMs + 20)));
}

void ReadoutWidget::updateView()
{
    const bool stale = m_toldStale || timedOut();
    m_shownStale = stale;
    const PanelValues &v = m_values;
    const struct
    {
        QLabel *label;
        double value;
        int decimals;
        const char *unit;
    } numbers[] = {{m_setV, v.setVoltage, 2, "V"},   {m_setA, v.setCurrent, 3, "A"},
                   {m_setW, v.setPower, 2, "W"},     {m_measV, v.measVoltage, 2, "V"},
                   {m_measA, v.measCurrent, 3, "A"}, {m_measW, v.measPower, 2, "W"},
                   {m_ovpLevel, v.ovpLevel, 2, "V"}, {m_ocpLevel, v.ocpLevel, 3, "A"}};
    for (const auto &n : numbers) {
        setPinnedText(n.label, formatValue(n.value, n.decimals, QString::fromLatin1(n.unit)));
        setTextColour(n.label, stale ? staleText : palette().color(QPalette::WindowText));
    }

    using State = PanelValues::State;
    using Mode = PanelValues::Mode;
    const State states[IndicatorCount] = {v.mode == Mode::Unknown  ? State::Unknown
                                              : v.mode == Mode::CV ? State::On
                                                                   : State::Off,
                                          v.mode == Mode::Unknown  ? State::Unknown
                                              : v.mode == Mode::CC ? State::On
                                                                   : State::Off,
                                          v.output, v.ovp, v.ocp};
    const char *const texts[IndicatorCount] = {"CV", "CC", "OUT", "OVP", "OCP"};
    for (int i = 0; i < IndicatorCount; ++i) {
        QLabel *l = m_indicators[i];
        const QString name = QString::fromLatin1(texts[i]);
        l->setText(states[i] == State::Unknown ? name + QStringLiteral(" --") : name);
        if (l->property("lit").toBool() != (states[i] == State::On))
            l->setProperty("lit", states[i] == State::On);
        if (states[i] != State::On)
            paint(l, offBackground, offText);
        else if (stale) // still says what it was, but plainly not live
            paint(l, litColour(Indicator(i)).lighter(170), Qt::white);
        else
            paint(l, litColour(Indicator(i)), Qt::white);
    }

    setPinnedText(m_time, timeText(v.time, stale, m_staleTimeoutMs));
    if (m_time->font().bold() != stale) {
        QFont f = m_time->font();
        f.setBold(stale);
        m_time->setFont(f);
    }
    setTextColour(m_time, stale ? QColor(0xe6, 0x51, 0x00) : palette().color(QPalette::WindowText));
    if (property("stale").toBool() != stale || !property("stale").isValid())
        setProperty("stale", stale);
    armStaleCheck();
}
