// The allocation text of the virtual controller's demo program (also tests/data/alc/demo.alc):
// variables of every type, arrays, the clock variables, all below data address 0x10000.
#pragma once

namespace sim {

// Each row gives a hex data address, flags, element count, offset, element size in bytes, scope,
// type, name and an optional description. Arrays are laid out back to back: valve holds 8 one-byte
// elements at 0x13..0x1A and pieces follows at 0x1C, while level's 6 four-byte values end at 0x4B
// before setpoint at 0x4C. The const row has address 0 and the void row size 0. shifted is the one
// row with a non-zero offset, and last_block's four 2-byte values reach 0xFF07. DemoSimConfig
// gives this text to both demo controllers.
inline constexpr const char* kDemoAlcText = R"(;CPU Korvo-2 demo controller
;Addr Flags Count Offset Size Scope  Type        Name           Description
0010  03    1     0      2    global int         speed          Motor speed
0012  02    1     0      1    global bit         pump_on        Pump running
0013  02    8     0      1    global bit         valve          Valve outputs 1..8
001C  02    1     0      2    global word        pieces         Pieces produced
001E  01    1     0      2    global word        status_word
0020  02    4     0      4    global long        energy         Energy meters (Wh)
0030  02    1     0      4    global real        temperature    Tank temperature (deg C)
0034  02    6     0      4    global real        level          Tank levels (m)
004C  02    1     0      2    global int         setpoint       Speed set-point
0050  00    2     0      8    global timer       t_delay        Delay timers
0060  00    1     0      4    global counter     c_batch        Batch counter
0064  00    1     0      1    global timerbit    t_done         Delay timer done
0068  00    1     0      4    global timerlong   t_run          Running time (ms)
006C  00    1     0      1    global counterbit  c_full         Batch complete
0070  00    1     0      4    global counterlong c_cycles       Cycle counter
0074  00    1     0      0    global void        main_task      Main program
0000  00    1     0      2    global const       MAX_SPEED      Highest speed (not stored)
0080  00    1     0      2    local  int         tmp            Scratch of main_task
0090  00    1     0      1    reg    bit         r0             Register bit
0100  02    1     0      2    global word        rtc_year       Clock: year
0102  02    1     0      2    global word        rtc_month      Clock: month
0104  02    1     0      2    global word        rtc_date       Clock: day of month
0106  02    1     0      2    global word        rtc_hour       Clock: hour
0108  02    1     0      2    global word        rtc_min        Clock: minute
010A  02    1     0      2    global word        rtc_sec        Clock: second
010C  02    1     0      1    global bit         rtc_write_req  Clock: set the clock from the values above
0200  02    1     4      2    global word        shifted        Word placed through its offset
FF00  02    4     0      2    global int         last_block     Values at the top of data memory
)";

} // namespace sim
