/*
 * Draws transfer, unzip and install progress as a single console line that is rewritten in place,
 * and turns the outcome of a download into g_returnValue. The library's reports enter through
 * Callback, which draws nothing unless g_option.verbose is set; the text functions build the line
 * and the display functions write it to stdout. With shortVerbose a bar is redrawn only when
 * progress moves to another twentieth of the total.
 */
#include "console.h"

#include "program.h"

#include <cmath>
#include <cstdio>
#include <iostream>

std::string formatFileSize(double bytes)
{
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    // log2(0) is minus infinity, which no int can hold, so zero has to be answered before the cast
    // below.
    if (bytes == 0)
        return "0 B";
    // A unit spans ten powers of two: 1536 has a log2 of about 10.58, so k is 1 and the text is
    // "1.50 KB".
    int k = static_cast<int>(std::log2(bytes) / 10);
    // Below one byte (a slow speed) log2 goes negative: stay in bytes.
    k = std::max(0, std::min(k, 4));
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", bytes / std::pow(1024.0, k), units[k]);
    return text;
}

std::string progressCells(double fraction)
{
    // A fraction of 0.5 gives n = 25: 25 "=", the ">" and 24 spaces. At 1.0 n is 50, past the last
    // cell, so no ">" appears.
    const int n = static_cast<int>(fraction * 50);
    std::string cells;
    for (int i = 0; i < 50; ++i)
        cells += i < n ? '=' : i == n ? '>' : ' ';
    return cells;
}

std::string downloadBarText(unsigned long long received, unsigned long long total, double speed)
{
    const double fraction = total ? static_cast<double>(received) / static_cast<double>(total) : 0;
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f", fraction * 100);
    std::string text = "\033[2K\r[" + progressCells(fraction) + "] " + percent + "% (" +
                       formatFileSize(static_cast<double>(received)) + " / " +
                       formatFileSize(static_cast<double>(total)) + ") ";
    // Before a full millisecond has passed, the caller's division by zero yields infinity or NaN;
    // the speed is then left out.
    if (std::isfinite(speed) && speed >= 0)
        text += "[" + formatFileSize(speed) + "/s]";
    return text;
}

std::string fileBarText(const char* prefix, unsigned long long current, unsigned long long total)
{
    const double fraction = total ? static_cast<double>(current) / static_cast<double>(total) : 0;
    char tail[96];
    std::snprintf(tail, sizeof tail, "] %.1f%% (%llu/%llu)", fraction * 100, current, total);
    return std::string("\33[2K\r") + prefix + "[" + progressCells(fraction) + tail;
}

void displayProgressBar(unsigned long long received, unsigned long long total, double speed)
{
    std::cout << downloadBarText(received, total, speed) << std::flush;
}

void progressFiles(const char* prefix, unsigned long long current, unsigned long long total)
{
    // Static, so the unzip and install bars share it; an install starting at 0 after an unzip that
    // ended at step 20 still counts as a change.
    static int step = -1;
    const double fraction = total ? static_cast<double>(current) / static_cast<double>(total) : 0;
    if (g_option.shortVerbose && static_cast<int>(fraction * 20) == step)
        return;
    step = static_cast<int>(fraction * 20);
    std::cout << fileBarText(prefix, current, total) << std::flush;
    if (current == total)
        std::cout << "\n";
}

void Callback::downloadProgress(std::string, unsigned long long received, unsigned long long total, bool stop)
{
    if (!g_option.verbose)
        return;
    if (m_first) {
        m_start = std::chrono::steady_clock::now();
        m_first = false;
        m_finalPrinted = false;
    }
    const double fraction = static_cast<double>(received) / static_cast<double>(total);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
            .count();
    const double speed = static_cast<double>(received) / (static_cast<double>(elapsed) / 1000);
    if (g_option.shortVerbose && static_cast<int>(fraction * 20) == m_step)
        return;
    m_step = static_cast<int>(fraction * 20);
    if (fraction >= 1 || stop) {
        // Reports may repeat after completion or a stop; the flag keeps the closing bar and its
        // newline to one.
        if (!m_finalPrinted) {
            displayProgressBar(received, total, speed);
            std::cout << "\n";
            m_finalPrinted = true;
        }
    } else {
        displayProgressBar(received, total, speed);
    }
}

void Callback::downloadDone(std::string name, bool ok)
{
    g_returnValue = ok ? 0 : -1;
    if (!ok)
        std::cerr << "Error download file: " << name << "\n";
    else if (g_option.verbose)
        std::cout << "File downloaded: " << name << "\n";
}

void Callback::unzipProgress(unsigned long long current, unsigned long long total, const char*)
{
    if (g_option.verbose)
        progressFiles("Unzip   ", current, total);
}

void Callback::installProgress(unsigned long long current, unsigned long long total, const char*)
{
    if (g_option.verbose)
        progressFiles("Install ", current, total);
}
