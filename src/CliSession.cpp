#include "CliSession.h"

#include "CliIo.h"
#include "CliReporter.h"
#include "CliText.h"
#include "Connect.h"
#include "ConnectManager.h"

namespace {

// The session in progress, for the bus's plain function pointers.
CliSession* active = nullptr;

void core_diagnostic(ZqBus::DiagLevel level, const char* text)
{
    if (active)
        active->Diagnostic(level == ZqBus::DiagLevel::Detail, text);
}

// The LAN port's own failure lines ("LanPort::Connect failed: ...") say
// what the command's reason already says in words: only with --verbose.
void port_diagnostic(const char* text)
{
    if (active)
        active->Diagnostic(true, text);
}

bool stop_now()
{
    return active && active->StopNow();
}

} // namespace

CliSession::CliSession(const CliIo& io, CliVerbosity verbosity) : io_(io), verbosity_(verbosity)
{
    active = this;
    Zqb.SetDiagnosticSink(core_diagnostic);
    Lan.SetDiagnosticSink(port_diagnostic);
}

CliSession::~CliSession()
{
    Zqb.SetDiagnosticSink(nullptr);
    Lan.SetDiagnosticSink(nullptr);
    active = nullptr;
}

void CliSession::Diagnostic(bool detail, const std::string& text)
{
    if (verbosity_ == CliVerbosity::Quiet || (detail && verbosity_ != CliVerbosity::Verbose))
        return;
    // A bar drawn on the same terminal is left where it is.
    if (report_)
        report_->ErrWritten();
    const size_t from = text.find_first_not_of('\n');
    if (from != std::string::npos)
        cli_print_line(io_.err, text.substr(from));
}

bool CliSession::StopNow() const
{
    return (deviceIo_ && deviceIo_->stopRequested && deviceIo_->stopRequested()) ||
        (report_ && report_->OutputLost());
}

CliBusHooks::CliBusHooks(CliSession& session, const CliIo& io, CliReporter* report)
    : session_(session)
{
    session.deviceIo_ = &io;
    session.report_ = report;
    session.bootRoundsSeen_ = 0;
    Zqb.SetStopCheck(stop_now);
    // The LAN port's own waits (a connect, a read) end on a stop as well.
    Lan.SetStopCheck(stop_now);
    Zqb.SetBootRoundCallback([](int round, int rounds) {
        if (!active)
            return;
        if (round > active->bootRoundsSeen_)
            active->bootRoundsSeen_ = round;
        if (active->report_)
            active->report_->BootRound(round, rounds);
    });
    if (io.catchInterrupt)
        io.catchInterrupt(true);
}

CliBusHooks::~CliBusHooks()
{
    if (session_.deviceIo_->catchInterrupt)
        session_.deviceIo_->catchInterrupt(false);
    Zqb.SetStopCheck(nullptr);
    Lan.SetStopCheck(nullptr);
    Zqb.SetBootRoundCallback(nullptr);
    session_.deviceIo_ = nullptr;
    session_.report_ = nullptr;
}
