/* The board's line driver and its lines inside simboard: sim_modules_init loads isacmod
 * (its module start) over a PEB 3086 model and an S/T line link per line; sim_modules_exit
 * unloads it again and holds the chips in reset. Chips and line links stay across board
 * resets (a reset does not pull the cables) as long as the root and the line count stay. */
#ifndef VEXA_SIM_BOARD_LINES_H
#define VEXA_SIM_BOARD_LINES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Number of line chips fitted: 2 on a board with code 11, or code 12 without the second
 * line pair (GPIO input bit 18), else 4. */
int sim_board_line_count(void);
/* Closes the line links and removes the chips (after sim_modules_exit). */
void sim_board_lines_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
