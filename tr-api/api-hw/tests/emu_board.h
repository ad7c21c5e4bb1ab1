// An emulated board for the library's tests and benchmark: a board root in a
// temporary directory, active for this process while the object lives.
// Build the board (board()) before the first call that should see it.
#ifndef TR_HW_TESTS_EMU_BOARD_H
#define TR_HW_TESTS_EMU_BOARD_H

#include <board_emu/board_emu.h>
#include <tr_testing/files.h>

#include <string>

namespace tr_hw_test {

class EmuBoard {
public:
    EmuBoard() : m_board(m_dir / "board") { m_board.activate(); }
    ~EmuBoard() { board_emu::Board::deactivate(); }
    EmuBoard(const EmuBoard&) = delete;
    EmuBoard& operator=(const EmuBoard&) = delete;

    board_emu::Board& board() { return m_board; }
    board_emu::Board* operator->() { return &m_board; }

private:
    tr_testing::TempDir m_dir;
    board_emu::Board m_board;
};

} // namespace tr_hw_test

#endif
