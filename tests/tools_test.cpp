// The tools as processes against the recording library: exact output, empty
// standard error, exit status, and exactly what reached the library.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process.h"

using veqtest::run;

namespace {

// Runs each command-line tool as a child process and compares what it prints, how it exits and
// which library calls it makes with a table of expected results. One parameterised test walks the
// table, and the row supplies both the code the library returns and the text that must come back.
// Three separate tests cover what a row cannot say: help and version output matched by prefix, a
// library that cannot be found, and a library without a needed function. Nothing is shared between
// tests but constant data, since the ones that write files make a temporary directory of their
// own. The library is swapped through the child's environment alone, so the test process never
// loads it.
struct Case {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // Must not be empty: the test replaces element 0 with the full path of the tool. Empty strings
  // further on are real arguments, which is how a row tells an empty name from a missing one.
  std::vector<std::string> argv;  // tool name, then its arguments
  // Kept as text because it travels in an environment variable. Rows refused by an argument check
  // carry "0", so a tool that wrongly went on to the library would see success, and the recorded
  // call would give it away.
  const char* rc;                 // what the library returns
  // Compared byte for byte. A message from an argument check ends without a newline, as in "Action
  // Missing.", while every line printed after a library call ends with one.
  std::string out;
  // A library code reaches the shell as its low eight bits: -53 gives 256 - 53 = 203, and -1000
  // gives 1024 - 1000 = 24. A nonzero code whose low bits are all zero, such as -256 or -512, must
  // give 1, or a failure would read as success. Argument checks have fixed statuses of their own.
  // When a command was run after --, its status is passed on: 1 from false, 127 when not found,
  // 126 when not executable.
  int status;
  // One line per call, in order, without the final newline, which the test adds. In a wait's
  // record the number after the time is 0, plus 1 for --peek, plus 4 for --all, but --all with a
  // single event leaves it 0. Commands after -- make two calls, and the second number of
  // VEQEndHoldWith tells the ending: 1 after success, 2 after failure, 3 when the delivery limit
  // is reached. Retry delays arrive in milliseconds: "2,60" becomes 2000 60000, and a lone "5"
  // becomes 5000 5000.
  std::string call;  // what the library recorded; empty when it must not be called
};

// The longest task or event name accepted; with the next constant it pins the limit from both
// sides.
const std::string k12 = "ABCDEFGHIJKL";
// One byte over the limit for names, so the shortest that must be refused.
const std::string k13 = "ABCDEFGHIJKLM";
// The longest text VEQNOTE accepts. The parentheses matter: with braces, 112 and 'x' would be
// taken as a list of two characters.
const std::string k112(112, 'x');
// One byte over the limit for a note's text.
const std::string k113(113, 'x');

// Has to stay below the string constants, because rows copy them while the file's globals are
// being initialised in order. Wait times are given in seconds and recorded in milliseconds within
// 32 bits: 4294967 becomes 4294967000 and fits, while 4294968 would pass 4294967295 and is
// refused. That largest value is what is recorded when no time is given. Where a row has several
// faults, its expected message also fixes which check comes first: with an overlong task and no
// event, the missing event is reported.
const Case kCases[] = {
    // VEQCLEAR: checks, in order.
    {"clear_no_args", {"VEQCLEAR"}, "0", "Action Missing.", 195, ""},
    {"clear_lower_t", {"VEQCLEAR", "t", "task"}, "0", "Invalid Action Code.", 193, ""},
    {"clear_lower_e", {"VEQCLEAR", "e", "ev"}, "0", "Invalid Action Code.", 193, ""},
    {"clear_lower_b", {"VEQCLEAR", "b", "t", "e"}, "0", "Invalid Action Code.", 193, ""},
    {"clear_empty_action", {"VEQCLEAR", "", "t"}, "0", "Invalid Action Code.", 193, ""},
    {"clear_other_letter", {"VEQCLEAR", "X", "t"}, "0", "Invalid Action Code.", 193, ""},
    {"clear_t_missing", {"VEQCLEAR", "T"}, "0", "Task Name Missing.", 197, ""},
    {"clear_t_too_long", {"VEQCLEAR", "T", k13}, "0", "Event Name Too Long.", 196, ""},
    {"clear_e_missing", {"VEQCLEAR", "E"}, "0", "Event Name Missing.", 205, ""},
    {"clear_e_too_long", {"VEQCLEAR", "E", k13}, "0", "Event Name Too Long.", 204, ""},
    {"clear_b_missing_both", {"VEQCLEAR", "B"}, "0", "Task Name Missing.", 197, ""},
    {"clear_b_missing_event", {"VEQCLEAR", "B", "task"}, "0", "Event Name Missing.", 205, ""},
    {"clear_b_missing_event_long_task", {"VEQCLEAR", "B", k13}, "0", "Event Name Missing.", 205, ""},
    {"clear_b_task_too_long", {"VEQCLEAR", "B", k13, k13}, "0", "Event Name Too Long.", 196, ""},
    {"clear_b_event_too_long", {"VEQCLEAR", "B", k12, k13}, "0", "Event Name Too Long.", 204, ""},
    // VEQCLEAR: what the library receives.
    {"clear_t", {"VEQCLEAR", "T", "task"}, "0", "VEQReset RC: 0\n", 0, "VEQResetEvent 4 [task] [            ] 0"},
    {"clear_t_ignores_third",
     {"VEQCLEAR", "T", "task", "extra"},
     "0",
     "VEQReset RC: 0\n",
     0,
     "VEQResetEvent 4 [task] [            ] 0"},
    {"clear_e_in_first_field",
     {"VEQCLEAR", "E", "ev"},
     "0",
     "VEQReset RC: 0\n",
     0,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_word_starting_e",
     {"VEQCLEAR", "Everything", "ev"},
     "0",
     "VEQReset RC: 0\n",
     0,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_b", {"VEQCLEAR", "B", "Task 1", "Ev"}, "0", "VEQReset RC: 0\n", 0, "VEQResetEvent 6 [Task 1] [Ev] 0"},
    {"clear_b_twelve",
     {"VEQCLEAR", "B", k12, k12},
     "0",
     "VEQReset RC: 0\n",
     0,
     "VEQResetEvent 6 [" + k12 + "] [" + k12 + "] 0"},
    {"clear_empty_name", {"VEQCLEAR", "E", ""}, "0", "VEQReset RC: 0\n", 0, "VEQResetEvent 5 [] [            ] 0"},
    // VEQCLEAR: each library code in words.
    {"clear_rc_53",
     {"VEQCLEAR", "E", "ev"},
     "-53",
     "VEQ Not Active.\nVEQReset RC: -53\n",
     203,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_rc_54",
     {"VEQCLEAR", "E", "ev"},
     "-54",
     "Error Testing for VEQ.\nVEQReset RC: -54\n",
     202,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_rc_55",
     {"VEQCLEAR", "E", "ev"},
     "-55",
     "Error Transacting with VEQ.\nVEQReset RC: -55\n",
     201,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_rc_56",
     {"VEQCLEAR", "E", "ev"},
     "-56",
     "Error Closing Pipe.\nVEQReset RC: -56\n",
     200,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_rc_57",
     {"VEQCLEAR", "E", "ev"},
     "-57",
     "Error Opening Pipe.\nVEQReset RC: -57\n",
     199,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_rc_unknown",
     {"VEQCLEAR", "E", "ev"},
     "-72",
     "Unexpected Error.\nVEQReset RC: -72\n",
     184,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_rc_positive",
     {"VEQCLEAR", "E", "ev"},
     "7",
     "Unexpected Error.\nVEQReset RC: 7\n",
     7,
     "VEQResetEvent 5 [ev] [            ] 0"},
    {"clear_rc_low_bits_zero",
     {"VEQCLEAR", "E", "ev"},
     "-256",
     "Unexpected Error.\nVEQReset RC: -256\n",
     1,
     "VEQResetEvent 5 [ev] [            ] 0"},

    // VEQPOST.
    {"post_no_args", {"VEQPOST"}, "0", "Event Name Missing.", 205, ""},
    {"post_too_long", {"VEQPOST", k13}, "0", "Event Name Too Long.", 204, ""},
    {"post_twelve", {"VEQPOST", k12, "ignored"}, "0", "VEQSignalEvent RC: 0\n", 0, "VEQSignalEvent [" + k12 + "] 0"},
    {"post_empty", {"VEQPOST", ""}, "0", "VEQSignalEvent RC: 0\n", 0, "VEQSignalEvent [] 0"},
    // Limits are bytes: seven accented letters are 14 of them, six fit.
    {"post_seven_accented_letters",
     {"VEQPOST", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
     "0",
     "Event Name Too Long.",
     204,
     ""},
    {"post_six_accented_letters",
     {"VEQPOST", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
     "0",
     "VEQSignalEvent RC: 0\n",
     0,
     "VEQSignalEvent [\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9] 0"},
    {"post_keeps_case_and_spaces",
     {"VEQPOST", " Mixed Case "},
     "0",
     "VEQSignalEvent RC: 0\n",
     0,
     "VEQSignalEvent [ Mixed Case ] 0"},
    {"post_rc_53", {"VEQPOST", "ev"}, "-53", "VEQSignalEvent RC: -53\n", 203, "VEQSignalEvent [ev] 0"},
    {"post_rc_unknown", {"VEQPOST", "ev"}, "-1000", "VEQSignalEvent RC: -1000\n", 24, "VEQSignalEvent [ev] 0"},
    {"post_rc_low_bits_zero", {"VEQPOST", "ev"}, "-512", "VEQSignalEvent RC: -512\n", 1, "VEQSignalEvent [ev] 0"},

    // VEQNOTE.
    {"note_no_args", {"VEQNOTE"}, "0", "Text Missing.", 255, ""},
    {"note_too_long", {"VEQNOTE", k113}, "0", "Text Too Long.", 254, ""},
    {"note_112", {"VEQNOTE", k112}, "0", "VEQAddToLog RC: 0\n", 0, "VEQAddToLog [" + k112 + "]"},
    {"note_empty", {"VEQNOTE", ""}, "0", "VEQAddToLog RC: 0\n", 0, "VEQAddToLog []"},
    {"note_first_word_only", {"VEQNOTE", "two", "words"}, "0", "VEQAddToLog RC: 0\n", 0, "VEQAddToLog [two]"},
    {"note_unchanged", {"VEQNOTE", "  Keep\tAs Is "}, "0", "VEQAddToLog RC: 0\n", 0, "VEQAddToLog [  Keep\tAs Is ]"},
    {"note_rc_55", {"VEQNOTE", "x"}, "-55", "VEQAddToLog RC: -55\n", 201, "VEQAddToLog [x]"},

    // VEQHALT.
    {"halt", {"VEQHALT"}, "0", "VEQHalt RC: 0\n", 0, "VEQHalt"},
    {"halt_extra_args", {"VEQHALT", "now", "please"}, "0", "VEQHalt RC: 0\n", 0, "VEQHalt"},
    {"halt_rc_53", {"VEQHALT"}, "-53", "VEQHalt RC: -53\n", 203, "VEQHalt"},
    {"halt_rc_71", {"VEQHALT"}, "-71", "VEQHalt RC: -71\n", 185, "VEQHalt"},

    // VEQWAIT: checks, in order, as VEQCLEAR B, then the time.
    {"wait_no_args", {"VEQWAIT"}, "0", "Task Name Missing.", 197, ""},
    {"wait_missing_event", {"VEQWAIT", k13}, "0", "Event Name Missing.", 205, ""},
    {"wait_task_too_long", {"VEQWAIT", k13, k13}, "0", "Event Name Too Long.", 196, ""},
    {"wait_event_too_long", {"VEQWAIT", k12, k13}, "0", "Event Name Too Long.", 204, ""},
    // A third word that begins with a digit is the time; any other is a second event.
    {"wait_time_fraction", {"VEQWAIT", "t", "e", "1.5"}, "0", "Invalid Wait Time.", 194, ""},
    {"wait_time_over_max", {"VEQWAIT", "t", "e", "4294968"}, "0", "Invalid Wait Time.", 194, ""},
    {"wait_time_huge", {"VEQWAIT", "t", "e", "99999999999999999999"}, "0", "Invalid Wait Time.", 194, ""},
    {"wait_option_time_bad", {"VEQWAIT", "-t", "1.5", "t", "e"}, "0", "Invalid Wait Time.", 194, ""},
    {"wait_option_time_missing", {"VEQWAIT", "--timeout"}, "0", "Invalid Wait Time.", 194, ""},
    {"wait_nine_events",
     {"VEQWAIT", "t", "a", "b", "c", "d", "e", "f", "g", "h", "i"},
     "0",
     "Too Many Events.",
     191,
     ""},
    {"wait_event_twice", {"VEQWAIT", "t", "a", "b", "a"}, "0", "Event Named Twice.", 190, ""},
    {"wait_events_too_long", {"VEQWAIT", "t", "a", k13}, "0", "Event Name Too Long.", 204, ""},
    // --max-age before the names: whole seconds from 1 to ten years, checked first.
    {"age_zero", {"VEQWAIT", "--max-age", "0", "t", "e"}, "0", "Invalid Max Age.", 192, ""},
    {"age_negative", {"VEQWAIT", "--max-age=-5", "t", "e"}, "0", "Invalid Max Age.", 192, ""},
    {"age_over_max", {"VEQWAIT", "--max-age", "315360001", "t", "e"}, "0", "Invalid Max Age.", 192, ""},
    {"age_huge", {"VEQWAIT", "--max-age", "99999999999999999999", "t"}, "0", "Invalid Max Age.", 192, ""},
    {"age_missing", {"VEQWAIT", "--max-age"}, "0", "Invalid Max Age.", 192, ""},
    {"age_then_no_task", {"VEQWAIT", "--max-age", "60"}, "0", "Task Name Missing.", 197, ""},
    {"age_then_bad_time", {"VEQWAIT", "--max-age=60", "t", "e", "5x"}, "0", "Invalid Wait Time.", 194, ""},
    // VEQWAIT: what the library receives.
    {"wait_forever",
     {"VEQWAIT", "loader", "DataReady"},
     "0",
     "VEQWait RC: 0\n",
     0,
     "VEQWaitEvent [loader] [DataReady] 4294967295 0"},
    {"wait_seconds", {"VEQWAIT", "t", "e", "30", "extra"}, "0", "VEQWait RC: 0\n", 0, "VEQWaitEvent [t] [e] 30000 0"},
    {"wait_zero", {"VEQWAIT", "t", "e", "0"}, "0", "VEQWait RC: 0\n", 0, "VEQWaitEvent [t] [e] 0 0"},
    {"age",
     {"VEQWAIT", "--max-age", "60", "t", "e", "5"},
     "0",
     "VEQWait RC: 0\n",
     0,
     "VEQWaitEventFresh [t] [e] 5000 0 60"},
    {"age_joined",
     {"VEQWAIT", "--max-age=315360000", "t", "e"},
     "0",
     "VEQWait RC: 0\n",
     0,
     "VEQWaitEventFresh [t] [e] 4294967295 0 315360000"},
    // Before the task, a word that begins with - is an option: one not known is refused.
    {"unknown_option", {"VEQWAIT", "--max-ages", "e"}, "0", "Invalid Option.", 198, ""},
    {"unknown_short_option", {"VEQWAIT", "-x", "t", "e"}, "0", "Invalid Option.", 198, ""},
    {"unknown_after_known", {"VEQWAIT", "--all", "--bogus", "t", "e"}, "0", "Invalid Option.", 198, ""},
    {"flag_with_value", {"VEQWAIT", "--all=1", "t", "e"}, "0", "Invalid Option.", 198, ""},
    // A third word written as a number is the time, whatever the options; one out of range
    // is refused, not taken for an event.
    {"third_word_negative", {"VEQWAIT", "t", "e", "-1"}, "0", "Invalid Wait Time.", 194, ""},
    {"third_word_with_all",
     {"VEQWAIT", "--all", "t", "e", "600"},
     "0",
     "VEQWait RC: 0\n",
     0,
     "VEQWaitEvent [t] [e] 600000 0"},
    // The keeper's options.
    {"kill_after_bad", {"VEQWAIT", "--kill-after", "x", "t", "e", "--", "true"}, "0", "Invalid Kill After.", 180, ""},
    {"hold_timeout_zero",
     {"VEQWAIT", "--hold-timeout=0", "t", "e", "--", "true"},
     "0",
     "Invalid Hold Timeout.",
     179,
     ""},
    {"retry_delay_zero",
     {"VEQWAIT", "--retry-delay", "0", "t", "e", "--", "true"},
     "0",
     "Invalid Retry Delay.",
     178,
     ""},
    {"retry_delay_max_below",
     {"VEQWAIT", "--retry-delay", "10,5", "t", "e", "--", "true"},
     "0",
     "Invalid Retry Delay.",
     178,
     ""},
    {"retry_delay_absurd",
     {"VEQWAIT", "--retry-delay", "99999999999", "t", "e", "--", "true"},
     "0",
     "Invalid Retry Delay.",
     178,
     ""},
    {"dead_letter_too_long",
     {"VEQWAIT", "--dead-letter", k13, "t", "e", "--", "true"},
     "0",
     "Event Name Too Long.",
     204,
     ""},
    {"dead_letter_waited_on",
     {"VEQWAIT", "--dead-letter", "e", "t", "e", "--", "true"},
     "0",
     "Dead Letter Is Waited On.",
     177,
     ""},
    {"retry_and_dead_letter",
     {"VEQWAIT", "--retry-delay=2,60", "--max-deliveries", "3", "--dead-letter", "failed", "t", "e", "--", "false"},
     "0",
     "Command Failed.\nPost Given Up.\nVEQWait RC: 1\n",
     1,
     "VEQHoldEventsInfo [t] [e] 4294967295 0 0\nVEQEndHoldWith 99 3 2000 60000 [failed]"},
    {"retry_on_release",
     {"VEQWAIT", "--retry-delay", "5", "t", "e", "--", "false"},
     "0",
     "Command Failed.\nVEQWait RC: 1\n",
     1,
     "VEQHoldEventsInfo [t] [e] 4294967295 0 0\nVEQEndHoldWith 99 2 5000 5000 [-]"},
    {"wait_max",
     {"VEQWAIT", k12, "", "4294967"},
     "0",
     "VEQWait RC: 0\n",
     0,
     "VEQWaitEvent [" + k12 + "] [] 4294967000 0"},
    // Several events: the one taken is told before the result line.
    {"wait_events",
     {"VEQWAIT", "t", "a", "-x", ""},
     "0",
     "event=\nVEQWait RC: 0\n",
     0,
     "VEQWaitEvents [t] [a] [-x] [] 4294967295 0 0"},
    {"wait_events_options",
     {"VEQWAIT", "--peek", "-t", "7", "--max-age=60", "t", "a", "5"},
     "0",
     "event=5\nVEQWait RC: 0\n",
     0,
     "VEQWaitEvents [t] [a] [5] 7000 1 60"},
    {"wait_events_all",
     {"VEQWAIT", "--all", "--timeout=0", "t", "a", "b"},
     "0",
     "event=a\nevent=b\nVEQWait RC: 0\n",
     0,
     "VEQWaitEvents [t] [a] [b] 0 4 0"},
    {"wait_events_rc_75",
     {"VEQWAIT", "--all", "t", "a", "b"},
     "-75",
     "Wait Timed Out.\nVEQWait RC: -75\n",
     181,
     "VEQWaitEvents [t] [a] [b] 4294967295 4 0"},
    {"wait_one_event_options",
     {"VEQWAIT", "--all", "-t", "2", "t", "a"},
     "0",
     "VEQWait RC: 0\n",
     0,
     "VEQWaitEvent [t] [a] 2000 0"},
    {"wait_peek", {"VEQWAIT", "--peek", "t", "a", "3"}, "0", "VEQWait RC: 0\n", 0, "VEQWaitEvent [t] [a] 3000 1"},
    {"wait_help_among_names",
     {"VEQWAIT", "t", "--help"},
     "0",
     "VEQWait RC: 0\n",
     0,
     "VEQWaitEvent [t] [--help] 4294967295 0"},
    // A command after --: the post is held while it runs, and its status says how the hold ends.
    {"run_success",
     {"VEQWAIT", "t", "a", "5", "--", "true"},
     "0",
     "event=5\nVEQWait RC: 0\n",
     0,
     "VEQHoldEventsInfo [t] [a] [5] 4294967295 0 0\nVEQEndHoldWith 99 1 0 0 [-]"},
    {"run_failure",
     {"VEQWAIT", "-t", "1", "t", "a", "--", "false"},
     "0",
     "Command Failed.\nVEQWait RC: 1\n",
     1,
     "VEQHoldEventsInfo [t] [a] 1000 0 0\nVEQEndHoldWith 99 2 0 0 [-]"},
    {"run_given_up",
     {"VEQWAIT", "--max-deliveries", "3", "--all", "t", "a", "b", "--", "false"},
     "0",
     "event=a\nevent=b\nCommand Failed.\nPost Given Up.\nVEQWait RC: 1\n",
     1,
     "VEQHoldEventsInfo [t] [a] [b] 4294967295 4 0\nVEQEndHoldWith 99 3 0 0 [-]"},
    {"run_not_given_up_yet",
     {"VEQWAIT", "--max-deliveries=4", "t", "a", "--", "false"},
     "0",
     "Command Failed.\nVEQWait RC: 1\n",
     1,
     "VEQHoldEventsInfo [t] [a] 4294967295 0 0\nVEQEndHoldWith 99 2 0 0 [-]"},
    {"run_not_found",
     {"VEQWAIT", "t", "a", "--", "/nonexistent/command"},
     "0",
     "Command Not Found.\nVEQWait RC: 127\n",
     127,
     "VEQHoldEventsInfo [t] [a] 4294967295 0 0\nVEQEndHoldWith 99 2 0 0 [-]"},
    {"run_not_executable",
     {"VEQWAIT", "t", "a", "--", "/"},
     "0",
     "Command Not Executable.\nVEQWait RC: 126\n",
     126,
     "VEQHoldEventsInfo [t] [a] 4294967295 0 0\nVEQEndHoldWith 99 2 0 0 [-]"},
    {"run_timed_out",
     {"VEQWAIT", "-t", "0", "t", "a", "--", "true"},
     "-75",
     "Wait Timed Out.\nVEQWait RC: -75\n",
     181,
     "VEQHoldEventsInfo [t] [a] 0 0 0"},
    {"run_missing", {"VEQWAIT", "t", "a", "--"}, "0", "Command Missing.", 188, ""},
    {"run_peek", {"VEQWAIT", "--peek", "t", "a", "--", "true"}, "0", "Peek Cannot Hold.", 187, ""},
    {"run_max_deliveries_zero",
     {"VEQWAIT", "--max-deliveries", "0", "t", "a", "--", "true"},
     "0",
     "Invalid Max Deliveries.",
     189,
     ""},
    // The service tells a hold's deliveries up to 255: a limit past that would never be met.
    {"run_max_deliveries_past_what_is_told",
     {"VEQWAIT", "--max-deliveries", "256", "t", "a", "--", "true"},
     "0",
     "Invalid Max Deliveries.",
     189,
     ""},
    // VEQWAIT: codes in words.
    {"wait_rc_53",
     {"VEQWAIT", "t", "e"},
     "-53",
     "VEQ Not Active.\nVEQWait RC: -53\n",
     203,
     "VEQWaitEvent [t] [e] 4294967295 0"},
    {"wait_rc_73",
     {"VEQWAIT", "t", "e"},
     "-73",
     "VEQ Stopping.\nVEQWait RC: -73\n",
     183,
     "VEQWaitEvent [t] [e] 4294967295 0"},
    {"wait_rc_75",
     {"VEQWAIT", "t", "e", "1"},
     "-75",
     "Wait Timed Out.\nVEQWait RC: -75\n",
     181,
     "VEQWaitEvent [t] [e] 1000 0"},
    {"wait_rc_other",
     {"VEQWAIT", "t", "e"},
     "-74",
     "Unexpected Error.\nVEQWait RC: -74\n",
     182,
     "VEQWaitEvent [t] [e] 4294967295 0"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it, a failing row would be described by a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Has no setup of its own; it exists to tie the test below to Case as its parameter type.
class ToolCase : public testing::TestWithParam<Case> {};

// Runs once for each row. The checks are EXPECT and not ASSERT, so one failing run shows output,
// status and calls together, which usually tells where the tool went wrong.
TEST_P(ToolCase, OutputStatusAndCall) {
  const Case& c = GetParam();
  // New for each row, so no calls recorded by another row can show up in this one's log, even when
  // tests run in parallel.
  veqtest::TempDir dir;
  std::string log = dir / "calls";
  // A copy, because the row is constant and its first element has to change.
  std::vector<std::string> argv = c.argv;
  // The child is started by path, not looked up in PATH, so an installed tool of the same name
  // cannot be run by mistake.
  argv[0] = std::string(VEQ_BIN_DIR) + "/" + argv[0];
  // The loader searches LD_LIBRARY_PATH before its default directories, which puts the recording
  // library ahead of an installed one. The other two variables tell that library where to write
  // and what to return.
  auto o = run(argv, {{"LD_LIBRARY_PATH", VEQ_FAKE_DIR}, {"VEQ_FAKE_LOG", log}, {"VEQ_FAKE_RC", c.rc}});
  EXPECT_EQ(o.out, c.out);
  // Even error messages belong on standard output, so anything here is a fault, a warning from the
  // loader included.
  EXPECT_EQ(o.err, "");
  // Also catches a tool that hangs: it is killed at the default timeout and then has status -1,
  // which no row expects.
  EXPECT_EQ(o.status, c.status);
  // The whole log is compared, so an extra call, a missing one or a wrong order fails the row. A
  // row with an empty call expects an empty log, not a lone newline.
  EXPECT_EQ(veqtest::read_file(log), c.call.empty() ? "" : c.call + "\n");
}

// The generator names each test after its row, so a single case can be picked with a filter, and
// inserting a row does not rename the others as numbering would.
INSTANTIATE_TEST_SUITE_P(Tools, ToolCase, testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Help and version must win over the rest of the command line, even with no task or event given.
// Once a name has been read, --help is an event like any other, which the row
// wait_help_among_names checks.
TEST(Tools, WaitTellsItsUsageAndVersionAndCallsNothing) {
  veqtest::TempDir dir;
  std::string log = dir / "calls";
  // Wherever options go: first, or after others, before the names.
  const std::vector<std::vector<std::string>> asked = {
      {"--help"}, {"--version"}, {"-t", "5", "--help"}, {"--all", "--version", "t", "e"}, {"--help", "x"}};
  // All the runs write to the same log, so one check after the loop covers them all.
  for (const std::vector<std::string>& words : asked) {
    std::vector<std::string> argv = {std::string(VEQ_BIN_DIR) + "/VEQWAIT"};
    argv.insert(argv.end(), words.begin(), words.end());
    // No return code is set, since the library must not be reached.
    auto o = run(argv, {{"LD_LIBRARY_PATH", VEQ_FAKE_DIR}, {"VEQ_FAKE_LOG", log}});
    // Enough to tell the two kinds apart, because no list holds both --help and --version.
    bool help = std::find(words.begin(), words.end(), "--help") != words.end();
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the output. The version is matched no further than "1.", so a later minor number
    // does not break the test.
    EXPECT_EQ(o.out.rfind(help ? "usage: VEQWAIT [options] task event [event...]\n" : "VEQWAIT 1.", 0), 0u) << o.out;
    EXPECT_EQ(o.out.back(), '\n');
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
  // Read after the last run: a call made by any of them would have left a line here.
  EXPECT_EQ(veqtest::read_file(log), "");
}

// Copies of the library where the loader looks by default (an installed package's): the
// test must hide them, or a tool finds one.
std::vector<std::string> system_copies() {
  // Made a std::string so that the paths below can be joined with +. It has no leading slash:
  // lib/MULTIARCH gives /lib/MULTIARCH and /usr/lib/MULTIARCH.
  std::string libdir = VEQ_LIBDIR;  // lib/MULTIARCH
  std::vector<std::string> out;
  // On systems where /lib is a link to /usr/lib, one file is listed under both names. The caller
  // then covers it twice, and the second mount simply lies on top of the first.
  for (const std::string& dir : std::vector<std::string>{"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib",
                                                         "/" + libdir, "/usr/" + libdir}) {
    // The name the tools ask the loader for, and the same one the test below looks for in the
    // loader's message.
    std::string path = dir + "/libVEQ.so.1";
    // access follows links, so a dangling link is left out; the loader could not open it either.
    if (access(path.c_str(), F_OK) == 0) out.push_back(path);
  }
  // Empty when no such library is installed, and then the caller needs neither root nor mounts.
  return out;
}

// Each tool must fail in the loader, before its own code runs, when the library is nowhere to be
// found. The tools are copied out of the build so that a search path relative to their own
// location no longer leads to the library.
TEST(Tools, DoNotStartWithoutTheirLibrary) {
  veqtest::TempDir dir;
  std::vector<std::string> copies = system_copies();
  std::string hide;  // a shell command that covers each system copy with an empty file
  if (!copies.empty()) {
    // Mounting over system files takes root and the unshare program. Without them the test is
    // skipped, since a tool that found the installed library would start and fail it for no fault
    // of its own.
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
      GTEST_SKIP() << "the system has " << copies[0]
                   << ", which a tool would load; hiding it needs a private mount namespace (root)";
    // An empty file is not a valid shared object, so the loader cannot use what it finds at a
    // covered path.
    veqtest::write_file(dir / "empty", "");
    // Each mount ends in &&, so the tool is started only if every copy was covered. With one copy
    // the script reads: mount --bind 'DIR/empty' '/lib/libVEQ.so.1' && exec "$0" T x.
    for (const std::string& c : copies) hide += "mount --bind '" + (dir / "empty") + "' '" + c + "' && ";
  }
  for (const char* tool : {"VEQCLEAR", "VEQPOST", "VEQNOTE", "VEQHALT", "VEQWAIT"}) {
    std::string copy = dir / tool;
    // The program's bytes pass through a std::string, which keeps zero bytes; the permissions do
    // not come along.
    veqtest::write_file(copy, veqtest::read_file(std::string(VEQ_BIN_DIR) + "/" + tool));
    // ASSERT, because if the copy cannot be executed, the checks below would say nothing about the
    // library.
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    // The copy's $ORIGIN/../LIBDIR holds no library, and the path names an empty directory.
    std::vector<std::string> argv = {copy, "T", "x"};
    // The private mount namespace keeps the mounts away from the rest of the system, and they
    // vanish with the process. The word after the script becomes $0, so the tool's path needs no
    // quoting inside it. exec replaces the shell, so the status seen is the tool's own.
    if (!hide.empty())
      argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", hide + "exec \"$0\" T x", copy};
    // Also replaces any LD_LIBRARY_PATH the test itself was started with, which might lead to a
    // real library.
    auto o = run(argv, {{"LD_LIBRARY_PATH", dir.path()}});
    // With the arguments T x, all five tools would pass their checks and print a result line, so
    // silence shows that none of their code ran.
    EXPECT_EQ(o.out, "") << tool;
    // The status alone is not enough: a shell also answers 127 for a command it cannot find. The
    // library's name in the message shows that the loader was the one to give up.
    EXPECT_NE(o.err.find("libVEQ.so.1"), std::string::npos) << tool << ": " << o.err;
    // The dynamic loader's exit status when it cannot start a program.
    EXPECT_EQ(o.status, 127) << tool;
  }
}

// Checks that the tools resolve their functions when they are loaded, not at the first call.
// VEQPOST is run without arguments on purpose, because that path never calls the library and lazy
// binding would hide the gap.
TEST(Tools, DoNotStartWithALibraryLackingTheirFunction) {
  // Without its function the tool would, bound lazily, check its arguments and print a
  // message; bound at load, it never gets that far.
  auto o = run({std::string(VEQ_BIN_DIR) + "/VEQPOST"}, {{"LD_LIBRARY_PATH", VEQ_PARTIAL_DIR}});
  // Had the tool started, this would be "Event Name Missing." and the status 205, as in the row
  // post_no_args.
  EXPECT_EQ(o.out, "");
  // The loader names the symbol it could not resolve, which tells this failure from a library that
  // was not found at all.
  EXPECT_NE(o.err.find("VEQSignalEvent"), std::string::npos) << o.err;
  EXPECT_EQ(o.status, 127);
  // The others, whose functions it has, run as usual.
  o = run({std::string(VEQ_BIN_DIR) + "/VEQNOTE"}, {{"LD_LIBRARY_PATH", VEQ_PARTIAL_DIR}});
  // Reaching its own argument check proves that VEQNOTE loaded. It also shows that the library in
  // this directory is usable, so VEQPOST failed for the missing function and nothing else.
  EXPECT_EQ(o.out, "Text Missing.");
  EXPECT_EQ(o.status, 255);
}

}  // namespace
