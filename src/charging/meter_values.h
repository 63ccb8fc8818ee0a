// Meter values of each gun: the gun's latest readings (OcppMeterSample),
// refreshed every cycle from its meter, and the MeterValues the gun sends,
// all built by one builder (createMeterValueSampledValues) with the units
// of its measurand table: periodic samples of an open transaction (from
// its StartTransaction to its stop, in any status), clock-interval samples
// in any status, the sample that follows StartTransaction, the samples a TriggerMessage asks for, and the
// "Transaction.End" values that go with StopTransaction. The MeterValues
// of an open transaction are messages of its charge: they go through the
// gun's resend list in order with its StartTransaction and
// StopTransaction and carry its transactionId (transactions.h). No
// MeterValues are built while the OCPP session is not running.
//
// A meter that counts as offline reads zero; its energy registers are then
// no reading at all. The sample keeps the last register values the meter
// gave (meterStart and meterStop use them) and the MeterValues leave the
// register measurands out until the meter answers again.
//
// Everything here runs on the gun's own thread, except meter_sample(),
// which any thread may call. Gun numbers are 1-based.
#pragma once

#include <cstdint>

#include "ocpp/json_ptr.h"
#include "ocpp/measurand.h"

struct OcppMeterSample {
  uint32_t powerActiveImport = 0;  // 0.1 W
  uint32_t powerActiveExport = 0;  // 0.1 W
  uint32_t voltage[3] = {};        // 0.01 V, L1 L2 L3
  uint32_t current[3] = {};        // mA
  uint32_t phasePower[3] = {};     // 0.01 W
  uint32_t currentOffered = 0;     // A
  uint32_t powerFactor = 0;        // 1/1000
  uint32_t frequency = 0;          // 0.001 Hz
  uint32_t powerReactiveImport = 0;  // 0.1 var
  uint32_t powerReactiveExport = 0;  // 0.1 var
  uint32_t reserved[3] = {};
  uint32_t energyActiveImport = 0;    // Wh
  uint32_t energyReactiveImport = 0;  // varh
  uint32_t energyActiveExport = 0;    // Wh
  uint32_t energyReactiveExport = 0;  // varh
  int32_t temperature = 0;            // 0.1 degC
  uint32_t soc = 0;                   // 0.01 %
  uint32_t rpm = 0;
  // False while the meter is offline or has never answered: the energy
  // registers above are the last ones it gave (0 if none).
  bool energyValid = false;
};

// Reading contexts, in the standard's order.
enum class ReadingContext : int {
  InterruptionBegin = 0,
  InterruptionEnd = 1,
  Other = 2,
  SampleClock = 3,
  SamplePeriodic = 4,
  TransactionBegin = 5,
  TransactionEnd = 6,
  Trigger = 7,
};

// Location codes.
inline constexpr int kLocationCable = 1;
inline constexpr int kLocationEv = 2;
inline constexpr int kLocationInlet = 3;
inline constexpr int kLocationOutlet = 4;
const char* get_location_string(int code);

// Refreshes the gun's sample from its meter, the analog temperature and
// its offer (a cycle step, before current control).
void update_meter_sample(int gun);
// The gun's sample as its thread left it; an empty sample for a gun out of
// range. Any thread.
OcppMeterSample meter_sample(int gun);
// Tests: sets the gun's sample as if its meter had given it.
void set_meter_sample(int gun, const OcppMeterSample& sample);

// One meterValue object {"timestamp", "sampledValue"} of the sample: the
// measurands of the mask in bit order, per-phase rows L1, L2, L3. The
// timestamp given, else now. nullptr when an item cannot be built.
JsonPtr createMeterValueSampledValues(const OcppMeterSample& sample, ReadingContext context,
                                      MeasurandMask mask, const char* timestamp);
// The same as a one-element meterValue array for the gun's sample.
JsonPtr create_sampled_value_object_at_timestamp(int gun, ReadingContext context, MeasurandMask mask,
                                                 const char* timestamp);
JsonPtr create_sampled_value_object(int gun, ReadingContext context, MeasurandMask mask);

// Cycle steps: MeterValues every ClockAlignedDataInterval seconds (any
// status) and every MeterValueSampleInterval seconds while a transaction
// is open (any status), each counted from its previous send; the periodic
// ones first from the sample that follows StartTransaction.
void report_clock_aligned_data_interval(int gun);
void report_meter_value_sample_interval(int gun);

// The MeterValues sent right after StartTransaction.
void report_start_charging_meter_values(int gun);
// The MeterValues a TriggerMessage asks for (context "Trigger"): the
// measurands of MeterValuesSampledData, or the energy register when they
// give nothing, from the meter's reading of this moment.
void report_triggered_meter_values(int gun);
// Bit 1 of the measurand table: "Energy.Active.Import.Register".
inline constexpr MeasurandMask kTriggerFallbackMask = 1u << 1;
// The "Transaction.End" values for StopTransaction at its stop time; nullptr
// when MeterValuesSampledData names nothing the meter can give now.
JsonPtr report_stop_charging_meter_values(int gun, const char* timestamp);

// Tests: both guns' samples and send times back to their start.
void reset_meter_values();
