#ifndef MYDMM_SERIALLINE_H
#define MYDMM_SERIALLINE_H

#include <cstddef>
#include <string>

// A serial port opened by its device path with termios (raw, 8N1, no flow control), non-blocking,
// and the line framing of its replies. Nothing more than a poller needs.
class SerialLine
{
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens and configures the port; on failure returns false with the reason in *error.
    bool open(const std::string &path, int baudRate, std::string *error);
    int fd() const { return m_fd; }

    // Writes the text and a line feed; false when not all of it could be written.
    bool writeLine(const char *text);
    // One read() of what is there, into the framing buffer. False at end of file or on an error
    // other than EAGAIN/EINTR.
    bool readAvailable();
    // Takes the oldest complete line out of the buffer, without its line end (LF or CR LF).
    bool takeLine(std::string *line);
    enum class Wait { Line, TimedOut, Failed };
    // Waits with poll() until a complete line is there or timeoutMs have passed; Failed at end
    // of file (the port hung up) or on a read error.
    Wait readLine(std::string *line, int timeoutMs);

private:
    int m_fd = -1;
    std::string m_buffer;
};

#endif // MYDMM_SERIALLINE_H
