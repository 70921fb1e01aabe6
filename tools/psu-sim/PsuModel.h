#pragma once

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace PsuSim {

// Ranges of the simulated supply. Set values outside them are clamped, as the front panel
// of a real unit would do.
struct Limits
{
    static constexpr double maxVoltage = 30.0;
    static constexpr double maxCurrent = 5.0;
    static constexpr double maxOvpLevel = 33.0;
    static constexpr double maxOcpLevel = 5.5;
    static constexpr int storeSlots = 5;
};

// What *SAV stores and *RCL restores.
struct Setup
{
    double voltage = 5.0;
    double current = 1.0;
    double ovpLevel = 32.0;
    double ocpLevel = 5.2;
    bool ovpArmed = false;
    bool ocpArmed = false;

    bool operator==(const Setup &other) const;
};

enum class Trip { None, OverVoltage, OverCurrent };

// Bits of the status word answered to "SYSTem:STATus?".
enum StatusBit : quint32 {
    StatusConstantVoltage = 1u << 0, // clear only while the output is on and limits current
    StatusOutputOn = 1u << 1,
    StatusOvpArmed = 1u << 2,
    StatusOcpArmed = 1u << 3,
    StatusStoreFirst = 1u << 4, // slot n sets bit 3 + n, for n = 1..5
};

// What a query's reply holds, for faults that garble replies of one kind.
enum class ReplyKind { None, Text, Number, Status };

struct OperatingPoint
{
    double voltage = 0;
    double current = 0;
    bool constantCurrent = false;
    double power() const { return voltage * current; }
};

// The instrument without its serial line: state, command table and reply formatting.
class PsuModel
{
public:
    struct Options
    {
        QByteArray identity = QByteArrayLiteral("KV,SIMPSU-1,SIM000001,V2.1");
        double loadOhms = 10.0;
        double noise = 0.0; // relative amplitude of uniform noise on measured values
        quint32 seed = 1;
    };

    PsuModel();
    explicit PsuModel(const Options &options);

    // One command line, without its line ending (a trailing CR and white space are ignored).
    // Returns the reply lines, without line endings: one for a query, none otherwise. When the
    // line is not understood or an argument is rejected or clamped, *diagnostic says why.
    QList<QByteArray> handleLine(const QByteArray &line, QString *diagnostic = nullptr);
    // The query that a line asks, as its pattern in the command table ("OCP:VALUE?"), with the
    // kind of its reply; null (and ReplyKind::None) for a line that is no query of this model.
    static const char *queryOf(const QByteArray &line, ReplyKind *kind = nullptr);
    // The pattern in the command table of a line's header, query or not; null for none.
    static const char *commandOf(const QByteArray &line);
    // What follows the header, blanks around it aside, in upper case ("OFF").
    static QByteArray argumentOf(const QByteArray &line);

    const QByteArray &identity() const { return m_identity; }
    // Another instrument on the same line: only the reply to "*IDN?" changes.
    void setIdentity(const QByteArray &identity) { m_identity = identity; }

    const Setup &setup() const { return m_setup; }
    bool outputOn() const { return m_outputOn; }
    double loadOhms() const { return m_loadOhms; }
    int storeSlot() const { return m_storeSlot; }
    int outputTrack() const { return m_track; }
    Trip lastTrip() const { return m_trip; }
    // True once after "SIM:VANISH": the line is to be unplugged.
    bool takeVanishRequest() { return std::exchange(m_vanishRequested, false); }
    quint32 statusWord() const;
    // The noiseless operating point; all zero while the output is off.
    OperatingPoint operatingPoint() const;

private:
    enum class ArgKind { None, Number, Switch, Integer };
    struct Argument
    {
        double number = 0;
        bool on = false;
        int integer = 0;
    };
    using Handler = std::optional<QByteArray> (PsuModel::*)(const Argument &);
    struct Command
    {
        const char *pattern; // SCPI header: upper case is the short form, all of it the long
        ArgKind argument;
        ReplyKind reply; // None for commands without reply
        Handler handler;
    };
    static const std::vector<Command> &commands();
    static bool headerMatches(const char *pattern, const QByteArray &header);
    static const Command *lookup(const QByteArray &header);

    std::optional<QByteArray> queryIdentity(const Argument &);
    std::optional<QByteArray> queryVoltage(const Argument &);
    std::optional<QByteArray> queryCurrent(const Argument &);
    std::optional<QByteArray> queryMeasuredVoltage(const Argument &);
    std::optional<QByteArray> queryMeasuredCurrent(const Argument &);
    std::optional<QByteArray> queryMeasuredPower(const Argument &);
    std::optional<QByteArray> queryOvpLevel(const Argument &);
    std::optional<QByteArray> queryOcpLevel(const Argument &);
    std::optional<QByteArray> queryStatus(const Argument &);
    std::optional<QByteArray> queryLoad(const Argument &);
    std::optional<QByteArray> queryTrip(const Argument &);
    std::optional<QByteArray> setVoltage(const Argument &arg);
    std::optional<QByteArray> setCurrent(const Argument &arg);
    std::optional<QByteArray> setOutput(const Argument &arg);
    std::optional<QByteArray> setTrack(const Argument &arg);
    std::optional<QByteArray> save(const Argument &arg);
    std::optional<QByteArray> recall(const Argument &arg);
    std::optional<QByteArray> setOvpArmed(const Argument &arg);
    std::optional<QByteArray> setOvpLevel(const Argument &arg);
    std::optional<QByteArray> setOcpArmed(const Argument &arg);
    std::optional<QByteArray> setOcpLevel(const Argument &arg);
    std::optional<QByteArray> setLoad(const Argument &arg);
    std::optional<QByteArray> requestVanish(const Argument &);

    double clamped(double value, double max, double step, const char *what);
    void checkProtection();
    double withNoise(double value);

    QByteArray m_identity;
    Setup m_setup;
    std::array<Setup, Limits::storeSlots> m_slots;
    double m_loadOhms;
    double m_noise;
    QRandomGenerator m_random;
    bool m_outputOn = false;
    int m_storeSlot = 0; // 0 until the first *SAV or *RCL
    int m_track = 0;
    Trip m_trip = Trip::None;
    bool m_vanishRequested = false;
    QString m_diagnostic;
};

} // namespace PsuSim
