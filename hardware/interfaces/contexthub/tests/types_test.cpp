// The context hub's parcelables and unions: every type round-trips, worked
// frames of the irregular ones (members off the wire, extension holders,
// nullable values, frames of older and newer peers), descriptor ownership,
// and a sweep of hostile frames through every reader.
#include <fcntl.h>

#include <climits>

#include <gtest/gtest.h>

#include "test_util.h"

namespace contexthub_test {
namespace {

// Writes `value`, reads it into a fresh T and writes that again: the two
// frames must be the same words (descriptors travel as objects beside
// them, so this holds for owners of descriptors too).
template <typename T>
void ExpectRoundTrip(const T& value, const char* what, bool ownsDescriptors = false) {
  ndk::ScopedKParcel first = NewParcel();
  // A failed ASSERT leaves only this helper, not the calling test, so the remaining types still
  // run and the label tells which one broke.
  ASSERT_EQ(value.writeToParcel(first.get()), STATUS_OK) << what;
  T back;
  // Writing left the position at the end of the frame, so it must go back to 0 before reading.
  KParcel_setDataPosition(first.get(), 0);
  ASSERT_EQ(back.readFromParcel(first.get()), STATUS_OK) << what;
  // The reader must stop exactly at the end; if it stopped short, the next value in a real parcel
  // would be read from the wrong place.
  EXPECT_EQ(KParcel_getDataPosition(first.get()), KParcel_getDataSize(first.get())) << what;
  ndk::ScopedKParcel second = NewParcel();
  ASSERT_EQ(back.writeToParcel(second.get()), STATUS_OK) << what;
  // Comparing frames also covers types that have no operator==, and it finds a field that was
  // written but not read back, provided the sample gives it a value other than the default.
  EXPECT_EQ(Words(first.get()), Words(second.get())) << what;
  // The constexpr test drops the comparison at compile time for types without operator==, which
  // would not build otherwise.
  if constexpr (std::equality_comparable<T>) {
    if (!ownsDescriptors) {  // else the descriptors are the receiver's own
      EXPECT_TRUE(back == value) << what;
    }
  }
}

TEST(ContextHubTypes, EveryTypeRoundTrips) {
  // Counted before the inner block and compared after it, when the samples and their copies are
  // gone, so a descriptor that a reader or writer leaks changes the number.
  const int fds = OpenFds();
  {
    ExpectRoundTrip(SampleHub(), "ContextHubInfo");
    ExpectRoundTrip(SampleHubInfo(false), "HubInfo/ContextHubInfo");
    ExpectRoundTrip(SampleHubInfo(true), "HubInfo/VendorHubInfo");
    ExpectRoundTrip(SampleHubInfo(true).details, "HubInfo::HubDetails");
    ExpectRoundTrip(SampleVendorHub(), "VendorHubInfo");
    ch::HostEndpointInfo host;
    host.hostEndpointId = 9;
    host.type = 2;
    host.packageName = "pkg";
    ExpectRoundTrip(host, "HostEndpointInfo");
    ExpectRoundTrip(SampleMessage(), "ContextHubMessage");
    ExpectRoundTrip(ch::MessageDeliveryStatus{7, -4}, "MessageDeliveryStatus");
    ch::NanoappBinary binary;
    binary.nanoappId = 1;
    binary.nanoappVersion = 2;
    binary.flags = 3;
    binary.targetApiMajorVersion = 4;
    binary.targetApiMinorVersion = 5;
    // Five bytes take one full word and part of a second, so this goes through the padding of byte
    // arrays.
    binary.binary = {6, 7, 8, 9, 10};
    ExpectRoundTrip(binary, "NanoappBinary");
    ExpectRoundTrip(SampleNanoapp(3), "NanoappInfo");
    ExpectRoundTrip(ch::NanoappRpcService{INT64_MAX, -1}, "NanoappRpcService");
    ExpectRoundTrip(ch::NanSessionRequest{true}, "NanSessionRequest");
    ExpectRoundTrip(ch::NanSessionStateUpdate{true}, "NanSessionStateUpdate");
    ch::PccAuditEvent audit;
    audit.timestampNs = 123;
    audit.source = Id(1, 2);
    audit.destination = Id(3, 4);
    audit.packageName = "caller";
    audit.kind = 5;
    audit.permissions = {"p"};
    audit.payload = {1};
    ExpectRoundTrip(audit, "PccAuditEvent");
    ExpectRoundTrip(Id(-1, INT64_MIN), "EndpointId");
    ExpectRoundTrip(SampleEndpoint(), "EndpointInfo");
    // The temporary endpoint lives until the end of the whole statement, so the reference into it
    // stays valid during the call.
    ExpectRoundTrip(*SampleEndpoint().sharedDataVersion, "EndpointInfo::SharedDataSupportVersion");
    ExpectRoundTrip(SampleEndpoint().services[0], "Service");
    ExpectRoundTrip(SampleEndpointMessage(), "Message");
    // The flag skips operator== because the copy holds a duplicate descriptor with another number;
    // the frames are still compared.
    ExpectRoundTrip(SampleRegion(), "SharedDataRegion", true);
    ExpectRoundTrip(Region(), "SharedDataRegion (default)", true);
    ExpectRoundTrip(ch::SharedDataCapabilities{true}, "SharedDataCapabilities");
    ExpectRoundTrip(ch::SharedDataCapabilities{false}, "SharedDataCapabilities (false)");
    ExpectRoundTrip(ch::SharedDataRegionRequirements{4096, {"a", "b"}, {1, 2}}, "SharedDataRegionRequirements");
    ExpectRoundTrip(SampleAlerts(true), "DataFlowAlertFds", true);
    ExpectRoundTrip(ch::DataFlowId{1, 2}, "DataFlowId");
    ExpectRoundTrip(SampleFlowInfo(), "DataFlowInfo", true);
    ExpectRoundTrip(SampleRegistration().context, "DataFlowSinkContext", true);
    ExpectRoundTrip(SampleRegistration(), "DataFlowSinkRegistrationParams", true);
  }
  EXPECT_EQ(OpenFds(), fds);
}

// These strings name the types to the other side, so they are spelled out here rather than built
// from the code under test. Nested types join their outer names with dots.
TEST(ContextHubTypes, Descriptors) {
  struct Case {
    const char* have;
    const char* want;
  } cases[] = {
      {ch::IContextHub::descriptor, "korvane.hardware.contexthub.IContextHub"},
      {ch::IContextHubCallback::descriptor, "korvane.hardware.contexthub.IContextHubCallback"},
      {ch::IEndpointCallback::descriptor, "korvane.hardware.contexthub.IEndpointCallback"},
      {ch::IEndpointCommunication::descriptor, "korvane.hardware.contexthub.IEndpointCommunication"},
      {ch::IEndpointCommunication::IRegisterOffloadSinkCallback::descriptor,
       "korvane.hardware.contexthub.IEndpointCommunication.IRegisterOffloadSinkCallback"},
      {ch::ContextHubInfo::descriptor, "korvane.hardware.contexthub.ContextHubInfo"},
      {ch::HubInfo::HubDetails::descriptor, "korvane.hardware.contexthub.HubInfo.HubDetails"},
      {ch::EndpointInfo::SharedDataSupportVersion::descriptor,
       "korvane.hardware.contexthub.EndpointInfo.SharedDataSupportVersion"},
      {Region::DataFlowElementConfig::FixedSize::descriptor,
       "korvane.hardware.contexthub.SharedDataRegion.DataFlowElementConfig.FixedSize"},
      {Region::DataFlowVariableSizeBlockHeaderV6::descriptor,
       "korvane.hardware.contexthub.SharedDataRegion.DataFlowVariableSizeBlockHeaderV6"},
      {ch::DataFlowSinkRegistrationParams::descriptor,
       "korvane.hardware.contexthub.DataFlowSinkRegistrationParams"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.have, c.want);
  EXPECT_EQ(ch::IContextHub::version, 5);
  // A literal on purpose: regenerating the interface with another hash fails here until someone
  // updates the line knowingly.
  EXPECT_STREQ(ch::IContextHub::hash, "4a4662588b9e38b5e93c37e46353efac231f7a98");
}

TEST(ContextHubTypes, HubInfoFrames) {
  ch::HubInfo h = SampleHubInfo(true);
  // Dropping the optional parts leaves a frame short enough to check word by word.
  h.sharedData.reset();
  h.details.get<ch::HubInfo::HubDetails::vendorHubInfo>().extendedInfo.reset();
  ndk::ScopedKParcel p = NewParcel();
  ASSERT_EQ(h.writeToParcel(p.get()), STATUS_OK);
  const std::vector<int32_t> w = Words(p.get());
  // size, int64, marker and the union (tag 1, marker, the vendor hub whose
  // holder is marker 1, stability 1, no bytes), then capabilities absent.
  ASSERT_EQ(w.size(), 16u);
  // The first word is the frame's length in bytes and counts itself: 16 words * 4 = 64.
  EXPECT_EQ(w[0], 64);
  // Words 3 to 6 are the marker of details, the union tag, the marker of the alternative and the
  // vendor hub's own size. Those 36 bytes are nine words, 6 to 14, which leaves word 15 for the
  // capabilities.
  EXPECT_EQ(std::vector<int32_t>(w.begin() + 3, w.begin() + 7), (std::vector<int32_t>{1, 1, 1, 36}));
  EXPECT_EQ(std::vector<int32_t>(w.end() - 4, w.end()), (std::vector<int32_t>{1, 1, 0, 0}));
  // Starts with the other alternative and with capabilities set, so the read has to switch the
  // union and clear the optional. A default object would pass without doing the latter.
  ch::HubInfo back = SampleHubInfo(false);
  ASSERT_EQ(RoundTrip(h, &back), STATUS_OK);
  EXPECT_FALSE(back.sharedData.has_value());
  EXPECT_EQ(back.details.getTag(), ch::HubInfo::HubDetails::vendorHubInfo);

  // The holder of another stability is refused.
  std::vector<int32_t> local = w;
  // Index 13 of the 16 words is the stability, between the holder's marker at 12 and its byte
  // count at 14.
  local[w.size() - 3] = 0;
  ndk::ScopedKParcel bad = FromWords(local);
  EXPECT_EQ(back.readFromParcel(bad.get()), STATUS_BAD_VALUE);

  // An unknown tag, or a null alternative, leaves the union as it was.
  for (auto [words, expect] : {std::pair{std::vector<int32_t>{2, 1}, STATUS_BAD_VALUE},
                               std::pair{std::vector<int32_t>{0, 0}, STATUS_UNEXPECTED_NULL}}) {
    // A fresh union for each case, holding the vendor alternative with version 2, so that a
    // partial change would be seen.
    ch::HubInfo::HubDetails d = SampleHubInfo(true).details;
    ndk::ScopedKParcel in = FromWords(words);
    EXPECT_EQ(d.readFromParcel(in.get()), expect);
    // This must be an ASSERT, since the get below is valid only while the vendor alternative is
    // held.
    ASSERT_EQ(d.getTag(), ch::HubInfo::HubDetails::vendorHubInfo);
    EXPECT_EQ(d.get<ch::HubInfo::HubDetails::vendorHubInfo>().version, 2);
  }
  // A null details marker is refused; a null capabilities marker is absent.
  ndk::ScopedKParcel nullDetails = FromWords({16, 0, 0, 0});
  // The 16 bytes are the size, two words of hubId and a 0 where the marker of details belongs.
  EXPECT_EQ(back.readFromParcel(nullDetails.get()), STATUS_UNEXPECTED_NULL);
}

TEST(ContextHubTypes, FramesOfOlderAndNewerPeers) {
  // An older peer's ContextHubInfo: three strings and the int32.
  ndk::ScopedKParcel p = NewParcel();
  // A placeholder: the real size is known only after the fields are written, and is then put in at
  // position 0.
  KParcel_writeInt32(p.get(), 0);
  for (const char* s : {"n", "v", "t"}) KParcel_writeString(p.get(), s, 1);
  KParcel_writeInt32(p.get(), 77);
  // The frame starts at 0, so the position after its last field is also its size. It must be taken
  // before the sentinel is written, or the sentinel would count as part of the frame.
  const int32_t end = KParcel_getDataPosition(p.get());
  KParcel_writeInt32(p.get(), 0x5a5a5a5a);  // the next value
  KParcel_setDataPosition(p.get(), 0);
  KParcel_writeInt32(p.get(), end);
  KParcel_setDataPosition(p.get(), 0);
  ch::ContextHubInfo old;
  ASSERT_EQ(old.readFromParcel(p.get()), STATUS_OK);
  EXPECT_EQ(old.hubId, 77);
  // The frame ended before this field, so it keeps the default of the fresh object and does not
  // take the sentinel's bits.
  EXPECT_EQ(old.peakMips, 0.0f);
  EXPECT_TRUE(old.requiredPermissions.empty());
  // The reader stops in front of the sentinel, which stays there for whoever reads the next value.
  EXPECT_EQ(KParcel_getDataPosition(p.get()), end);

  // A newer peer's EndpointInfo: words after the eight fields are skipped.
  ndk::ScopedKParcel q = NewParcel();
  ASSERT_EQ(SampleEndpoint().writeToParcel(q.get()), STATUS_OK);
  // Taken before the two extra words are added. Writing size + 4 below then brings 1234 into the
  // frame and leaves 99 outside it.
  const int32_t size = KParcel_getDataSize(q.get());
  KParcel_writeInt32(q.get(), 1234);
  KParcel_writeInt32(q.get(), 99);
  KParcel_setDataPosition(q.get(), 0);
  KParcel_writeInt32(q.get(), size + 4);
  KParcel_setDataPosition(q.get(), 0);
  ch::EndpointInfo newer;
  ASSERT_EQ(newer.readFromParcel(q.get()), STATUS_OK);
  int32_t next = 0;
  ASSERT_EQ(KParcel_readInt32(q.get(), &next), STATUS_OK);
  // Getting 99 proves that the reader jumped to the declared end; 1234 here would mean that it
  // stopped after the last field it knows.
  EXPECT_EQ(next, 99);

  // An EndpointInfo whose frame covers fields 1 to 3 only keeps the rest.
  ndk::ScopedKParcel r = NewParcel();
  KParcel_writeInt32(r.get(), 0);
  ASSERT_EQ(ndk::writeData(r.get(), Id(5, 6)), STATUS_OK);
  KParcel_writeInt32(r.get(), 2);
  KParcel_writeString(r.get(), "short", 5);
  const int32_t rEnd = KParcel_getDataPosition(r.get());
  KParcel_setDataPosition(r.get(), 0);
  KParcel_writeInt32(r.get(), rEnd);
  KParcel_setDataPosition(r.get(), 0);
  // Starts from a filled sample, because only then can untouched fields be told from fields reset
  // to their defaults.
  ch::EndpointInfo kept = SampleEndpoint();
  ASSERT_EQ(kept.readFromParcel(r.get()), STATUS_OK);
  EXPECT_EQ(kept.id, Id(5, 6));
  EXPECT_EQ(kept.name, "short");
  // The 4 comes from SampleEndpoint: a frame that ends early does not reset the fields it lacks.
  EXPECT_EQ(kept.version, 4);
  EXPECT_EQ(kept.services.size(), 2u);
  EXPECT_TRUE(kept.sharedDataVersion.has_value());
  EXPECT_EQ(KParcel_getDataPosition(r.get()), rEnd);
}

TEST(ContextHubTypes, MembersOffTheWireStayHome) {
  ch::NanoappInfo n = SampleNanoapp(1);
  n.localFlags = 1;
  n.localNote = "note";
  ch::NanoappInfo fresh;
  // The sender has both local members set and the receiver is at its defaults, so a non-default
  // value on arrival could only have come through the parcel.
  ASSERT_EQ(RoundTrip(n, &fresh), STATUS_OK);
  EXPECT_EQ(fresh.localFlags, 0);
  EXPECT_FALSE(fresh.localNote.has_value());

  ch::EndpointInfo e = SampleEndpoint();
  e.localFlags = 1;
  e.localNote = "note";
  ch::EndpointInfo atDefaults;
  ASSERT_EQ(RoundTrip(e, &atDefaults), STATUS_OK);
  EXPECT_EQ(atDefaults.localFlags, 0);
  EXPECT_FALSE(atDefaults.localNote.has_value());
  ch::EndpointInfo holding;
  // The opposite direction: the receiver has values of its own, and reading a frame must not reset
  // them.
  holding.localFlags = 5;
  holding.localNote = "mine";
  ASSERT_EQ(RoundTrip(ch::EndpointInfo(), &holding), STATUS_OK);
  EXPECT_EQ(holding.localFlags, 5);
  EXPECT_EQ(holding.localNote, "mine");

  ch::HostEndpointInfo host;
  // If this 3 were written, the frame would show it. The words expected below are just the size of
  // 20 bytes, the endpoint id, the type and -1 for each absent string.
  host.localState = 3;
  ndk::ScopedKParcel p = NewParcel();
  ASSERT_EQ(host.writeToParcel(p.get()), STATUS_OK);
  // Both strings absent: two null strings; nothing of the local member.
  EXPECT_EQ(Words(p.get()), (std::vector<int32_t>{20, 0, 0, -1, -1}));
  ch::HostEndpointInfo back;
  // Set beforehand so that the null string in the frame has something to clear.
  back.packageName = "old";
  ASSERT_EQ(back.readFromParcel(p.get()), STATUS_OK);
  EXPECT_FALSE(back.packageName.has_value());
  EXPECT_EQ(back.localState, 0);
  // An empty string is a present value and must not come back as absent.
  host.attributionTag = "";
  ASSERT_EQ(RoundTrip(host, &back), STATUS_OK);
  EXPECT_EQ(back.attributionTag, "");
}

TEST(ContextHubTypes, NullWhereNonNullIsDeclared) {
  // A Service element with marker 0 fails its EndpointInfo; marker 0 for the
  // version inside SharedDataSupportVersion fails, at EndpointInfo field 8
  // it means absent.
  ndk::ScopedKParcel p = NewParcel();
  KParcel_writeInt32(p.get(), 0);
  ASSERT_EQ(ndk::writeData(p.get(), Id(1, 2)), STATUS_OK);
  KParcel_writeInt32(p.get(), 0);           // type
  KParcel_writeString(p.get(), "", 0);      // name
  KParcel_writeInt32(p.get(), 0);           // version
  // Length -1 marks a null string, which the tag may be. The frame is valid up to here, so the
  // error expected below can come only from the service.
  KParcel_writeString(p.get(), nullptr, -1);
  KParcel_writeInt32(p.get(), 0);           // no permissions
  KParcel_writeInt32(p.get(), 1);           // one service ...
  KParcel_writeInt32(p.get(), 0);           // ... marked null
  const int32_t end = KParcel_getDataPosition(p.get());
  KParcel_setDataPosition(p.get(), 0);
  KParcel_writeInt32(p.get(), end);
  KParcel_setDataPosition(p.get(), 0);
  ch::EndpointInfo e;
  EXPECT_EQ(e.readFromParcel(p.get()), STATUS_UNEXPECTED_NULL);

  ch::EndpointInfo::SharedDataSupportVersion v;
  ndk::ScopedKParcel nullVersion = FromWords({12, 0, 0});
  // The frame is its 12-byte size, the marker of the version and the flags; the 0 in the second
  // word causes the failure.
  EXPECT_EQ(v.readFromParcel(nullVersion.get()), STATUS_UNEXPECTED_NULL);

  ch::EndpointInfo withVersion = SampleEndpoint();
  ch::EndpointInfo noVersion = SampleEndpoint();
  noVersion.sharedDataVersion.reset();
  // The receiver has a version before the read, so the absent marker must actively remove it.
  ASSERT_EQ(RoundTrip(noVersion, &withVersion), STATUS_OK);
  EXPECT_FALSE(withVersion.sharedDataVersion.has_value());

  // Empty arrays stay present and empty.
  ch::Message m;
  ch::Message back = SampleEndpointMessage();
  // The receiver starts with elements in both arrays, which the empty ones from the frame must
  // replace.
  ASSERT_EQ(RoundTrip(m, &back), STATUS_OK);
  EXPECT_TRUE(back.content.empty());
  EXPECT_TRUE(back.permissions.empty());

  // A null array or a null string element where none may be null.
  ndk::ScopedKParcel nullArray = FromWords({24, 0, 0, -1, 0, 0});
  // The fourth word is the length of the permissions array: -1 means a null array and is refused,
  // whereas 0 would be an empty one and fine.
  EXPECT_EQ(back.readFromParcel(nullArray.get()), STATUS_UNEXPECTED_NULL);
}

TEST(ContextHubTypes, RegionDescriptorAndNames) {
  const int fds = OpenFds();
  {
    // The expected frame is six words: the size of 24, the region id, -1 for the descriptor, two
    // words for the 64-bit size, and -1 for the names.
    Region def;
    ndk::ScopedKParcel p = NewParcel();
    ASSERT_EQ(def.writeToParcel(p.get()), STATUS_OK);
    // Null descriptor and null array.
    EXPECT_EQ(Words(p.get()), (std::vector<int32_t>{24, 0, -1, 0, 0, -1}));

    Region holding = SampleRegion();
    // Only the number is noted, for the check after the read. Nothing in between may open a
    // descriptor, as it could be given the same number and make the old one look open.
    const int old = holding.memory.get();
    KParcel_setDataPosition(p.get(), 0);
    ASSERT_EQ(holding.readFromParcel(p.get()), STATUS_OK);
    EXPECT_EQ(holding.memory.get(), -1);
    EXPECT_FALSE(holding.names.has_value());
    EXPECT_EQ(fcntl(old, F_GETFD), -1);  // closed on replacement

    Region sample = SampleRegion();
    Region back;
    ASSERT_EQ(RoundTrip(sample, &back), STATUS_OK);
    EXPECT_NE(back.memory.get(), sample.memory.get());
    // A different number with the same inode shows that the receiver got a duplicate of its own,
    // referring to the same memory.
    EXPECT_EQ(Inode(back.memory.get()), Inode(sample.memory.get()));
    ASSERT_TRUE(back.names.has_value());
    EXPECT_EQ(*back.names, (std::vector<std::optional<std::string>>{"a", std::nullopt, ""}));
    // Makes the array present but empty, which has to stay distinct from the null array tested
    // above.
    sample.names.emplace();
    ASSERT_EQ(RoundTrip(sample, &back), STATUS_OK);
    ASSERT_TRUE(back.names.has_value());
    EXPECT_TRUE(back.names->empty());
  }
  EXPECT_EQ(OpenFds(), fds);
}

TEST(ContextHubTypes, AlertDescriptors) {
  const int fds = OpenFds();
  {
    ch::DataFlowAlertFds a = SampleAlerts();
    ch::DataFlowAlertFds back;
    ASSERT_EQ(RoundTrip(a, &back), STATUS_OK);
    EXPECT_EQ(Inode(back.ready.get()), Inode(a.ready.get()));
    EXPECT_NE(back.ready.get(), a.ready.get());
    EXPECT_EQ(back.error.get(), -1);

    struct Case {
      bool ready, consumed;
      size_t wordsWritten;  // size placeholder, then what was appended
    } cases[] = {{false, true, 1}, {true, false, 2}};
    for (const Case& c : cases) {
      ch::DataFlowAlertFds bad;
      if (c.ready) bad.ready.set(NewFd());
      if (c.consumed) bad.consumed.set(NewFd());
      // error is set in both cases, so the refusal can only be due to the descriptor left out.
      bad.error.set(NewFd());
      ndk::ScopedKParcel p = NewParcel();
      EXPECT_EQ(bad.writeToParcel(p.get()), STATUS_UNEXPECTED_NULL);
      EXPECT_EQ(Words(p.get()).size(), c.wordsWritten);
    }
    // A default flow cannot be sent until its alert descriptors are set.
    ndk::ScopedKParcel p = NewParcel();
    EXPECT_EQ(ch::DataFlowInfo().writeToParcel(p.get()), STATUS_UNEXPECTED_NULL);

    // A null descriptor where one is required.
    ndk::ScopedKParcel nulls = FromWords({16, -1, -1, -1});
    // The size of 16 bytes covers four words, and the first -1 already stands where ready is
    // required.
    EXPECT_EQ(back.readFromParcel(nulls.get()), STATUS_UNEXPECTED_NULL);
  }
  // Also covers the failed writes above: descriptors duplicated before the error must have been
  // released with their parcel.
  EXPECT_EQ(OpenFds(), fds);
}

TEST(ContextHubTypes, NullableValuesReleaseWhatTheyHeld) {
  const int fds = OpenFds();
  {
    // Marker 0 at DataFlowSinkContext field 3 drops the region (closing
    // its descriptor); the same marker for DataFlowInfo's region fails.
    ch::DataFlowSinkContext c;
    // The alerts are required even though region and info are not; without them the write below
    // would fail.
    c.alertFds = SampleAlerts();
    ndk::ScopedKParcel p = NewParcel();
    ASSERT_EQ(c.writeToParcel(p.get()), STATUS_OK);
    ch::DataFlowSinkContext holding = SampleRegistration().context;
    // The number is saved first, because the read destroys the region that owns it.
    const int regionFd = holding.region->memory.get();
    KParcel_setDataPosition(p.get(), 0);
    ASSERT_EQ(holding.readFromParcel(p.get()), STATUS_OK);
    EXPECT_FALSE(holding.region.has_value());
    EXPECT_FALSE(holding.info.has_value());
    // fcntl fails only on a number that is no longer open, so dropping the optional region did
    // close its descriptor.
    EXPECT_EQ(fcntl(regionFd, F_GETFD), -1);

    ndk::ScopedKParcel nullRegion = FromWords({40, 0});
    ch::DataFlowInfo info;
    // The frame claims 40 bytes but ends after the marker. The status expected shows that the null
    // region is reported, not the missing rest.
    EXPECT_EQ(info.readFromParcel(nullRegion.get()), STATUS_UNEXPECTED_NULL);

    // Registration params whose frame ends after field 3 keep 4 and 5.
    ch::DataFlowSinkRegistrationParams r = SampleRegistration();
    ndk::ScopedKParcel q = NewParcel();
    // Built by hand because the type's own writer would put in all five fields. The placeholder is
    // replaced by the real size once the third field is in place.
    KParcel_writeInt32(q.get(), 0);
    ASSERT_EQ(ndk::writeData(q.get(), r.context), STATUS_OK);
    ASSERT_EQ(ndk::writeData(q.get(), Id(8, 8)), STATUS_OK);
    ASSERT_EQ(ndk::writeData(q.get(), Id(9, 9)), STATUS_OK);
    const int32_t end = KParcel_getDataPosition(q.get());
    KParcel_setDataPosition(q.get(), 0);
    KParcel_writeInt32(q.get(), end);
    KParcel_setDataPosition(q.get(), 0);
    ch::DataFlowSinkRegistrationParams kept = SampleRegistration();
    // 77 differs from the 5 in the sample, so the check below cannot be met by a value taken from
    // r.
    kept.flags = 77;
    ASSERT_EQ(kept.readFromParcel(q.get()), STATUS_OK);
    EXPECT_EQ(kept.source, Id(9, 9));
    EXPECT_TRUE(kept.message.has_value());
    EXPECT_EQ(kept.flags, 77);
  }
  // Includes the region and info released in the middle of a read, and the descriptors in q, which
  // was never read past its third field.
  EXPECT_EQ(OpenFds(), fds);
}

TEST(ContextHubTypes, ReaderSweep) {
  // Both alternatives of the union are swept, since each has a reader of its own behind the tag.
  ndk_testing::ReaderSweep(SampleHubInfo(false));
  ndk_testing::ReaderSweep(SampleHubInfo(true));
  ndk_testing::ReaderSweep(SampleMessage());
  ndk_testing::ReaderSweep(SampleNanoapp(1));
  ch::HostEndpointInfo host;
  // The other string stays absent, so one frame holds both a present and a null string.
  host.packageName = "p";
  ndk_testing::ReaderSweep(host);
  ndk_testing::ReaderSweep(ch::NanoappBinary());
  ch::PccAuditEvent audit;
  // One element gives the sweep an element to damage as well as the array's length.
  audit.permissions = {"p"};
  ndk_testing::ReaderSweep(audit);
  ndk_testing::ReaderSweep(SampleEndpoint());
  ndk_testing::ReaderSweep(SampleEndpointMessage());
  ndk_testing::ReaderSweep(SampleRegion());
  ndk_testing::ReaderSweep(ch::SharedDataRegionRequirements{1, {"a"}, {2}});
  ndk_testing::ReaderSweep(SampleAlerts(true));
  ndk_testing::ReaderSweep(SampleFlowInfo());
  ndk_testing::ReaderSweep(SampleRegistration());
  // EveryTypeRoundTrips leaves out this type and the two after it, so in this file their readers
  // run only here.
  ndk_testing::ReaderSweep(SampleMetadata());
  ndk_testing::ReaderSweep(Region::DataFlowSinkMetadata());
  ndk_testing::ReaderSweep(Region::DataFlowVariableSizeBlockHeaderV6());
}

}  // namespace
}  // namespace contexthub_test
