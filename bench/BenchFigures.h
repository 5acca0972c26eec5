// The groups of figures korvo-bench prints; each sets up its own simulator and leaves nothing
// running behind it.
#pragma once

namespace bench {

void LinkFigures();        // ping_rtt_ms_median, scan_ratio (in-process simulator)
void ModuleScanFigures();  // module_scan_ratio, cardinfo_ms_per_module (in-process simulator)
void TransferFigures();    // flash_ratio (default and fast blocks), readback_ms_per_block
void ParallelFigures();    // parallel_ratio, sequential_ratio (in-process simulator, 10 modules)
void PlantFigures();       // plant_ratio, plant_eta_error, resume_ratio (in-process simulator, 8 x 5 modules)
void ProcessFigures();     // idle CPU of korvombx and of the window, UI stall, peak RSS (korvo-sim)
void ReceiveFigures();     // crafted_datagram_us, crafted_datagram_lock_wait_us_max (no sockets)
void HistoryFigures();     // history_upload_per_s, history_query_ms (a PostgreSQL server of its own)

} // namespace bench
