/* The simulated board's logs under <root>/sim/: the kernel log (kernel.log, what printk and
 * simboard's own models write, each line stamped with the seconds since the board's start)
 * and the reset log (resets.log, one line per board reset with its wall-clock time). */
#ifndef VEXA_SIM_LOG_H
#define VEXA_SIM_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the logs in dir (appending; created when missing). echo: copy kernel lines to stderr. */
int sim_log_open(const char* dir, int echo);
void sim_log_close(void);

/* One kernel-log text; a line break is added when the text has none. Thread-safe. */
void sim_klog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Raw kernel-log text as printk hands it (no line break added). */
void sim_klog_raw(const char* text);

/* Records a board reset in the reset log and the kernel log. */
void sim_log_reset(const char* reason);

#ifdef __cplusplus
}
#endif

#endif
