// Console progress display of the updater program.
#ifndef TR_UPDATER_CONSOLE_H
#define TR_UPDATER_CONSOLE_H

#include <tr_updater.h>

#include <chrono>
#include <string>

std::string formatFileSize(double bytes);
// 50 cells: "=" below fraction x 50, ">" at it, spaces after.
std::string progressCells(double fraction);
std::string downloadBarText(unsigned long long received, unsigned long long total, double speed);
std::string fileBarText(const char* prefix, unsigned long long current, unsigned long long total);

void displayProgressBar(unsigned long long received, unsigned long long total, double speed);
// Remembers its last step between calls, whatever the prefix, so it suits one running bar at a
// time.
void progressFiles(const char* prefix, unsigned long long current, unsigned long long total);

// Console reports; silent unless verbose, except a failed download.
class Callback : public CUpdaterCallback {
public:
    void downloadProgress(std::string name, unsigned long long received, unsigned long long total,
                          bool stop) override;
    void downloadDone(std::string name, bool ok) override;
    void unzipProgress(unsigned long long current, unsigned long long total, const char* entry) override;
    void installProgress(unsigned long long current, unsigned long long total, const char* item) override;

private:
    // True until the first verbose report, which starts the clock; time before that report does
    // not count towards the speed.
    bool m_first = true;
    bool m_finalPrinted = false;
    // Last twentieth drawn, compared only with shortVerbose. No progress from 0 upwards gives -1,
    // so the first report gets through.
    int m_step = -1;
    // Start of the average speed: bytes received so far are divided by the time since this point.
    std::chrono::steady_clock::time_point m_start;
};

#endif
