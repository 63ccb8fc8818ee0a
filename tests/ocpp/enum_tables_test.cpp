/*
 * Checks the tables that map stored enum indexes to their OCPP texts and map texts back to
 * indexes. The text lookups accept either the enum or a plain int, and they must give nullptr for
 * any index outside a table. The reverse lookups give -1 for anything that is not an exact match.
 */
#include "ocpp/enum_tables.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(EnumTables, StoredIndexesGiveTheirTexts) {
  EXPECT_STREQ(charge_point_status_text(ChargePointStatus::Available), "Available");
  EXPECT_STREQ(charge_point_status_text(ChargePointStatus::SuspendedEVSE), "SuspendedEVSE");
  // Plain ints stand for indexes read back from storage. Several of these rows pin a table's last
  // entry, and the following index is checked for nullptr in the next test.
  EXPECT_STREQ(charge_point_status_text(8), "Faulted");
  EXPECT_STREQ(charge_point_error_code_text(0), "ConnectorLockFailure");
  EXPECT_STREQ(charge_point_error_code_text(ChargePointErrorCode::NoError), "NoError");
  EXPECT_STREQ(charge_point_error_code_text(15), "WeakSignal");
  EXPECT_STREQ(stop_reason_text(0), "EmergencyStop");
  EXPECT_STREQ(stop_reason_text(StopReason::SoftReset), "SoftReset");
  EXPECT_STREQ(stop_reason_text(10), "DeAuthorized");
  EXPECT_STREQ(firmware_status_text(FirmwareStatus::Downloading), "Downloading");
  EXPECT_STREQ(firmware_status_text(6), "Installed");
  EXPECT_STREQ(diagnostics_status_text(DiagnosticsStatus::UploadFailed), "UploadFailed");
  EXPECT_STREQ(diagnostics_status_text(3), "Idle");
  EXPECT_STREQ(authorization_status_text(AuthorizationStatus::Accepted), "Accepted");
  EXPECT_STREQ(authorization_status_text(5), "ConcurrentTx");
}

TEST(EnumTables, IndexOutsideTheTableHasNoText) {
  // Negative values, INT_MIN and values far past the end must all be refused before indexing.
  for (int index : {-1, INT_MIN, 0xFFFF, INT_MAX}) {
    EXPECT_EQ(charge_point_status_text(index), nullptr);
    EXPECT_EQ(charge_point_error_code_text(index), nullptr);
    EXPECT_EQ(stop_reason_text(index), nullptr);
    EXPECT_EQ(firmware_status_text(index), nullptr);
    EXPECT_EQ(diagnostics_status_text(index), nullptr);
    EXPECT_EQ(authorization_status_text(index), nullptr);
  }
  // None has no text, and authorization statuses start at 1, so index 0 has no text there.
  EXPECT_EQ(charge_point_status_text(ChargePointStatus::None), nullptr);
  EXPECT_EQ(charge_point_error_code_text(16), nullptr);
  EXPECT_EQ(stop_reason_text(11), nullptr);
  EXPECT_EQ(firmware_status_text(7), nullptr);
  EXPECT_EQ(diagnostics_status_text(4), nullptr);
  EXPECT_EQ(authorization_status_text(0), nullptr);
  // An enum value outside the declared set behaves like an out-of-range int.
  EXPECT_EQ(stop_reason_text(static_cast<StopReason>(0xFFFF)), nullptr);
}

TEST(EnumTables, ReverseLookupsAreExact) {
  // Every stop reason's text maps back to its own index, which also proves that no two stop
  // reasons share a text.
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(getStopReasonIndex(stop_reason_text(i)), i);
  EXPECT_EQ(getStopReasonIndex("Local"), 3);
  // Matching is case-sensitive, and empty or null text gives -1.
  EXPECT_EQ(getStopReasonIndex("local"), -1);
  EXPECT_EQ(getStopReasonIndex(""), -1);
  EXPECT_EQ(getStopReasonIndex(nullptr), -1);

  EXPECT_EQ(getAuthorizationStatusIndex("Accepted"), 1);
  EXPECT_EQ(getAuthorizationStatusIndex("Blocked"), 2);
  EXPECT_EQ(getAuthorizationStatusIndex("Expired"), 3);
  EXPECT_EQ(getAuthorizationStatusIndex("Invalid"), 4);
  EXPECT_EQ(getAuthorizationStatusIndex("ConcurrentTx"), 5);
  EXPECT_EQ(getAuthorizationStatusIndex("accepted"), -1);
  EXPECT_EQ(getAuthorizationStatusIndex(""), -1);
  EXPECT_EQ(getAuthorizationStatusIndex(nullptr), -1);
}

}  // namespace
