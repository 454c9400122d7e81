// Copyright 2026 The Vellamor Authors.
//
// The docstrings of the module and of the Store class and its members.

#ifndef VELLAMOR_PYTHON_DOCSTRINGS_H_
#define VELLAMOR_PYTHON_DOCSTRINGS_H_

namespace vellamor {
namespace python {
namespace doc {

// Holds the help text of the Python module, its Store and Batch classes, several option fields and
// a test probe as compile-time character arrays. Being `inline constexpr`, each array may be
// included by several source files and still be one object. Adjacent literals join with nothing
// between them, so a line of help ends just where `\n` stands, and a fragment without one needs
// its trailing space to keep words apart. The indentation inside the texts imitates docstrings
// written in Python source; inspect.getdoc strips the margin shared by the lines after the first.
// The texts also refer to one another, so a rule changed in one may need changing in others.
inline constexpr char kModule[] =
    "\n"
    "Vellamor: Content-deduplicated key-value store.\n"
    "\n"
    "Vellamor is a high-performance key-value store with automatic content\n"
    "deduplication. Identical values are stored only once, reducing storage\n"
    "requirements for data with redundancy.\n"
    "\n"
    "Basic usage:\n"
    "    import vellamor\n"
    "\n"
    "    # Context manager (recommended)\n"
    "    with vellamor.open(\"/path/to/db\") as store:\n"
    "        store.put(\"key\", \"value\")\n"
    "        value = store.get(\"key\", decode=True)\n"
    "\n"
    "    # Or explicit open/close\n"
    "    store = vellamor.Store.open(\"/path/to/db\")\n"
    "    store.put(\"key\", \"value\")\n"
    "    store.close()\n";

// The body is indented by four spaces, as a class docstring is, while the texts of methods mostly
// use eight. Both examples guarantee the close: the first through the context manager, the second
// through `finally`, which runs even when put raises.
inline constexpr char kStore[] =
    "Content-deduplicated key-value store.\n"
    "\n"
    "    Can be used as a context manager or with explicit open/close.\n"
    "\n"
    "    Example (context manager):\n"
    "        with vellamor.Store.open(\"/path/to/db\") as store:\n"
    "            store.put(\"key\", \"value\")\n"
    "            value = store.get(\"key\")\n"
    "\n"
    "    Example (explicit):\n"
    "        store = vellamor.Store.open(\"/path/to/db\")\n"
    "        try:\n"
    "            store.put(\"key\", \"value\")\n"
    "        finally:\n"
    "            store.close()\n"
    "    ";

// Two refusals of an open are described beside the setting that causes them: another normalization
// mode in kSettings, and missing PostgreSQL tables in kCreateIfMissing.
inline constexpr char kOpen[] =
    "Open or create a store at the given path.\n"
    "\n"
    "        Args:\n"
    "            path: Path to the database directory\n"
    "            options: Store configuration options\n"
    "\n"
    "        Returns:\n"
    "            Store instance\n"
    "\n"
    "        Raises:\n"
    "            IOError: If the database cannot be opened\n"
    "        ";

inline constexpr char kPut[] =
    "Store a key-value pair.\n"
    "\n"
    "        The value is automatically deduplicated by content hash.\n"
    "\n"
    "        Args:\n"
    "            key: Key string\n"
    "            value: Value as bytes or str\n"
    "        ";

// A missing key is reported differently by each way of reading: this one raises NotFoundError,
// kGetWithDefault and kGetMany hand back a default, and indexing the view of kMapping raises
// KeyError. Keep the four texts distinct when editing one.
inline constexpr char kGet[] =
    "Get value for key.\n"
    "\n"
    "        Args:\n"
    "            key: Key string\n"
    "            decode: If True, return str instead of bytes\n"
    "\n"
    "        Returns:\n"
    "            Value as bytes (or str if decode=True)\n"
    "\n"
    "        Raises:\n"
    "            NotFoundError: If key doesn't exist\n"
    "        ";

inline constexpr char kGetWithDefault[] =
    "Get value for key, or return default if not found.\n"
    "\n"
    "        Args:\n"
    "            key: Key string\n"
    "            default: Value to return if key not found\n"
    "            decode: If True, return str instead of bytes\n"
    "\n"
    "        Returns:\n"
    "            Value as bytes (or str if decode=True), or default\n"
    "        ";

inline constexpr char kDelete[] = "Delete a key from the store.";

// Expired keys count, so the result can exceed what reads return: with ten keys of which three
// have expired values, the count is 10 while items() yields 7. Despite its name, `approximate`
// gives an exact figure for the committed writes; it changes how the count is obtained.
inline constexpr char kCountKeys[] =
    "Count total keys in the store.\n"
    "\n"
    "        Every key counts, whether its value has expired or not.\n"
    "\n"
    "        Args:\n"
    "            approximate: If True, answer in constant time from the count "
    "the store keeps, exact as of the writes committed so far\n"
    "\n"
    "        Returns:\n"
    "            Number of keys\n"
    "        ";

// Counts objects, not keys. If "a" and "b" share one value and "c" has another, the result is 2.
// Deleting "c" with enable_gc off leaves its object behind, yet the count drops to 1, because no
// key names that object any more.
inline constexpr char kCountUniqueValues[] =
    "Count unique deduplicated values.\n"
    "\n"
    "        Objects that at least one key names count, expired or not; "
    "objects no key names (left by a delete while enable_gc is off) do not.\n"
    "\n"
    "        Args:\n"
    "            approximate: If True, answer in constant time from the count "
    "the store keeps, exact as of the writes committed so far\n"
    "\n"
    "        Returns:\n"
    "            Number of unique values\n"
    "        ";

// The result is one list held in memory, so a limit of 0 on a large store builds a list of all its
// matching keys; kKeys describes the paged alternative. That text defines its decoding by
// reference to this method, so the two must stay in step.
inline constexpr char kListKeys[] =
    "List keys with optional limit and prefix filter.\n"
    "\n"
    "        Args:\n"
    "            limit: Maximum number of keys (0 = unlimited)\n"
    "            prefix: Only return keys starting with this prefix\n"
    "\n"
    "        Returns:\n"
    "            List of key strings\n"
    "        ";

// Orphaned objects are those no key names, as kCountUniqueValues describes. The return value
// counts objects: one expired object shared by three keys adds 1, not 3.
inline constexpr char kSweep[] =
    "Delete expired and orphaned objects.\n"
    "\n"
    "        Returns:\n"
    "            Number of objects deleted\n"
    "        ";

// A zero switches its own criterion off rather than meaning "older than zero seconds". For
// example, max_age_seconds=86400 with max_idle_seconds=0 removes objects more than a day old,
// however recently they were read.
inline constexpr char kPrune[] =
    "Delete objects by age or idle time.\n"
    "\n"
    "        Args:\n"
    "            max_age_seconds: Delete objects older than this (0 = ignore)\n"
    "            max_idle_seconds: Delete objects not accessed for this long "
    "(0 = ignore)\n"
    "\n"
    "        Returns:\n"
    "            Number of objects deleted\n"
    "        ";

// The argument is the size to shrink to, not the amount to free. A store of 1000 bytes given a
// target of 600 has to lose at least 400 bytes, starting with the least recently used objects.
inline constexpr char kEvictLru[] =
    "Evict LRU objects until target size is reached.\n"
    "\n"
    "        Args:\n"
    "            target_bytes: Target store size in bytes\n"
    "\n"
    "        Returns:\n"
    "            Number of objects evicted\n"
    "        ";

// Callers index the dict by these exact names, so a key renamed where the dict is built has to be
// renamed here too. The `_s` suffix marks ages in seconds.
inline constexpr char kGetHealth[] =
    "Get store health statistics.\n"
    "\n"
    "        Returns:\n"
    "            Dict with keys: total_keys, total_objects, total_bytes,\n"
    "            expired_objects, orphaned_objects, oldest_object_age_s,\n"
    "            newest_access_age_s, dedup_ratio\n"
    "        ";

// A 100-byte value stored under three keys adds 100 to this total, not 300.
inline constexpr char kTotalBytes[] =
    "Total size in bytes of all stored values, each distinct value once; "
    "exact from the moment the store is opened.";
// The recorded values win over those passed in the options. If the record says default_ttl_seconds
// is 60 and the options say 0, the store runs with 60; with no record, the 0 applies. The default
// differs by entry point: off in an options object, on for vellamor.open(path) called without one.
// dedup_mode is not among the fields listed here.
inline constexpr char kUseRecordedSettings[] =
    "Take the normalization mode and limit, the time to live, enable_gc, "
    "track_access_time and lru_update_interval_seconds from the store's "
    "recorded settings when it has them (default: False); these fields then "
    "serve only a store that records nothing yet. vellamor.open(path) "
    "without options sets it";
// Three cases: with PostgreSQL the flag decides between creating the tables and raising; with an
// embedded store it has no effect; and a read-only open creates nothing even when the flag is
// True.
inline constexpr char kCreateIfMissing[] =
    "PostgreSQL: create the store's tables when the database does not hold "
    "the store; else the open raises InvalidArgumentError (default: True). "
    "An embedded store's directory is always created; a read-only open "
    "never creates";
// As a connection serves one call at a time, this also bounds how many calls can talk to the
// server together: four with the default.
inline constexpr char kConnectionPoolSize[] =
    "PostgreSQL: the most connections to the server the store holds at "
    "once, each serving one call at a time; at least 1 (default: 4)";
// Limits a single attempt, not the whole call, which kFailoverWaitMs covers. With 10 here and
// connect_timeout=3 in the URI, an attempt gets 3 seconds.
inline constexpr char kConnectTimeoutSeconds[] =
    "PostgreSQL: seconds one connection attempt may take, 0=no limit; a "
    "URI's own connect_timeout wins (default: 10)";
// Given in milliseconds, unlike the connection timeout, which is in seconds. The default of 30000
// is 30 seconds, room for about three attempts that each run into the default 10-second timeout.
inline constexpr char kFailoverWaitMs[] =
    "PostgreSQL: ms a call goes on trying, past max_retries, while no "
    "server takes it (down, restarting, or none of the URI's hosts "
    "accepting writes during a failover); then it raises IOError; "
    "0=max_retries only (default: 30000)";
// The dict's keys are the nine fields of StoreSettings, so a field added there belongs here as
// well. Callers should look at `recorded` first: when it is False, record_version is 0 and the
// other values merely echo the options of this open.
inline constexpr char kSettings[] =
    "The settings the store records, as a dict: normalization_mode and "
    "dedup_mode (which decide what is stored once; an open with another "
    "normalization mode is refused), normalization_max_bytes, and the "
    "policies default_ttl_seconds, enable_gc, track_access_time and "
    "lru_update_interval_seconds, which the latest open that could write "
    "recorded; recorded (False when the store holds no readable record, and "
    "the rest are then the options it was opened with) and record_version.";
inline constexpr char kPath[] = "Database path.";
inline constexpr char kClosed[] = "True if store is closed.";
inline constexpr char kFlush[] = "Flush pending writes to disk.";

inline constexpr char kReadOnly[] =
    "True if the store was opened read-only (Options.read_only).";

// An explicit call is for a reader that cannot wait for the interval. With refresh_interval_ms at
// 500, a read 200 ms after the last catch-up may still miss a newer write, while one made after
// refresh() sees what was committed before it.
inline constexpr char kRefresh[] =
    "Catch a read-only store up with the writes of the process that holds it.\n"
    "\n"
    "Reads also catch up by themselves once Options.refresh_interval_ms has\n"
    "passed since the last catch-up. Does nothing on a read-write store,\n"
    "which is always current.";

// The IDs are meant to be compared for equality: two keys that return the same bytes share one
// stored object. A hash can hold bytes such as 0xFF, which never occur in valid UTF-8, hence the
// bytes result.
inline constexpr char kGetObjectId[] =
    "Get internal object ID for a key (returns bytes).\n"
    "\n"
    "           Used for benchmarking to check if two keys deduplicated to the "
    "same object.\n"
    "           Returns bytes to avoid UTF-8 decoding errors on binary hash "
    "values.\n"
    "\n"
    "           Args:\n"
    "               key: Key string\n"
    "\n"
    "           Returns:\n"
    "               Object ID as bytes\n"
    "\n"
    "           Raises:\n"
    "               NotFoundError: If key doesn't exist\n"
    "           ";

inline constexpr char kClose[] = "Close the store.";

// The rule for repeated keys matters for iterables of pairs, since a mapping cannot repeat a key:
// [("a", "1"), ("a", "2")] leaves "2" under "a". The short fragments around "later" join into a
// single line of help.
inline constexpr char kPutMany[] =
    "Store many key-value pairs in one transaction.\n"
    "\n"
    "        Either every pair is stored or, when this raises, none is. A "
    "later "
    "pair\n"
    "        with the key of an earlier one wins, and equal values are stored "
    "once.\n"
    "\n"
    "        Args:\n"
    "            items: Mapping, or iterable of (key, value) pairs; values as "
    "bytes or str\n"
    "        ";

// Results are matched to keys by position, so a missing key still takes a slot: for "a", "x", "b"
// with "x" absent, the list is a's value, the default, b's value. A default that could also be a
// stored value makes the two cases indistinguishable.
inline constexpr char kGetMany[] =
    "Get the values of many keys, read from one snapshot.\n"
    "\n"
    "        Args:\n"
    "            keys: Iterable of key strings\n"
    "            default: Value returned for a key that doesn't exist\n"
    "            decode: If True, return str instead of bytes\n"
    "\n"
    "        Returns:\n"
    "            List with one value per key, in the order of keys\n"
    "        ";

// Bytewise order is not alphabetical or numeric: "Z" (0x5A) comes before "a" (0x61), and "10"
// before "9". Unlike get_many, the whole iteration is not tied to one snapshot, which is why
// concurrent writes may or may not show up.
inline constexpr char kKeys[] =
    "Iterate over keys in bytewise order.\n"
    "\n"
    "        Keys are read in pages, so any number of keys can be iterated\n"
    "        with bounded memory. Keys added or deleted meanwhile may or may\n"
    "        not be seen; the iteration never fails because of them.\n"
    "\n"
    "        Args:\n"
    "            prefix: Only yield keys starting with this prefix\n"
    "\n"
    "        Returns:\n"
    "            Iterator of key strings, decoded as list_keys decodes them\n"
    "        ";

// Entries can be dropped between listing a key and reading its value, so the number of pairs may
// be smaller than count_keys() reports.
inline constexpr char kItems[] =
    "Iterate over (key, value) pairs in bytewise key order.\n"
    "\n"
    "        Read in pages as keys() is; a key whose value is gone or expired\n"
    "        by the time its page is read is left out.\n"
    "\n"
    "        Args:\n"
    "            prefix: Only yield keys starting with this prefix\n"
    "            decode: If True, values are str instead of bytes\n"
    "\n"
    "        Returns:\n"
    "            Iterator of (key, value) tuples\n"
    "        ";

// Because keys without a live value are skipped silently, these values cannot be paired by
// position with the output of keys(); items() keeps each value with its key.
inline constexpr char kValues[] =
    "Iterate over values in bytewise key order.\n"
    "\n"
    "        Read in pages as keys() is; a key whose value is gone or expired\n"
    "        by the time its page is read is left out.\n"
    "\n"
    "        Args:\n"
    "            prefix: Only yield values of keys starting with this prefix\n"
    "            decode: If True, values are str instead of bytes\n"
    "\n"
    "        Returns:\n"
    "            Iterator of values\n"
    "        ";

// None has two causes: the option was off, or it was on and no log was damaged. A dict therefore
// means that records may have been lost, and the repairing check comes after it because the
// surviving records can disagree with each other.
inline constexpr char kLogSalvage[] =
    "What the open skipped of write-ahead logs damaged before their end.\n"
    "\n"
    "        None unless the store was opened with\n"
    "        Options.salvage_damaged_log and a log was damaged; then a dict\n"
    "        with damage (one text a damaged file: its name, the offset and\n"
    "        what is wrong), records_recovered, records_skipped and\n"
    "        bytes_skipped. Store.check(repair=True) then mends the records\n"
    "        that writes lost with the skipped ones leave behind.\n"
    "        ";

// As the view has no copy of its own, changes made through it are changes to the store: clear()
// empties the store itself, and writes made elsewhere show up in the view.
inline constexpr char kMapping[] =
    "A view of this store with the rules of a Python mapping.\n"
    "\n"
    "        The view is a collections.abc.MutableMapping: a missing key\n"
    "        raises KeyError, get returns None or the default, and update,\n"
    "        pop, popitem, setdefault and clear work as on a dict. Every call\n"
    "        goes to the store; the view holds no copy.\n"
    "\n"
    "        Args:\n"
    "            decode: If True, values are str instead of bytes\n"
    "\n"
    "        Returns:\n"
    "            vellamor.StoreMapping over this store\n"
    "        ";

// Take totals from problem_counts, since `problems` lists examples and problems_omitted tells how
// many were left out. The keys `repaired` and `repaired_counts` exist only after a call with
// repair, so code handling both kinds of result must not assume them. The progress callback gets
// the phase first, unlike those of ingest and verify_digests.
inline constexpr char kCheck[] =
    "Check that the store's records agree with each other.\n"
    "\n"
    "        Walks one snapshot: every key names an existing object, every\n"
    "        count equals the keys naming its object, every value hashes to\n"
    "        its recorded content hash, the dedup and LRU indexes match the\n"
    "        objects, and the running byte total matches the recorded sizes.\n"
    "        Writers may run meanwhile.\n"
    "\n"
    "        Args:\n"
    "            repair: Also fix what can be fixed; a value is never removed\n"
    "            progress: Called as progress(phase, done, total) as the "
    "check\n"
    "                goes; an exception it raises stops the check\n"
    "\n"
    "        Returns:\n"
    "            Dict with keys: ok, keys_checked, objects_checked,\n"
    "            dedup_entries_checked, lru_entries_checked, bytes_checked,\n"
    "            objects_other_mode, byte_total_checked, "
    "byte_total_expected,\n"
    "            byte_total_running, problem_counts (kind: number),\n"
    "            problems (examples: dicts with kind, detail, repaired),\n"
    "            problems_omitted; with repair also repaired and\n"
    "            repaired_counts\n"
    "        ";

// A single str is refused as an argument because it is itself iterable: "abc" would otherwise read
// as the keys "a", "b" and "c". The result counts distinct existing keys, so "a", "a", "x" with
// only "a" stored gives 1.
inline constexpr char kDeleteMany[] =
    "Delete many keys in one transaction.\n"
    "\n"
    "        Either every key is deleted or, when this raises, none is. Keys "
    "that\n"
    "        don't exist are skipped; a key given twice is deleted once.\n"
    "\n"
    "        Args:\n"
    "            keys: Iterable of keys (not a single str or bytes key)\n"
    "\n"
    "        Returns:\n"
    "            Number of the keys that existed\n"
    "        ";

// Describes the Store method, while kBatch describes the class of the object it returns. The exit
// of the with block decides the outcome: a normal end commits, an exception discards what is still
// gathered.
inline constexpr char kBatchMethod[] =
    "Start a batch of puts and deletes committed as one transaction.\n"
    "\n"
    "        Use it as a context manager: the batch commits when the with "
    "block\n"
    "        ends and writes nothing if the block raises. The later operation\n"
    "        on a key wins.\n"
    "\n"
    "        Example:\n"
    "            with store.batch() as b:\n"
    "                b.put(\"new\", \"value\")\n"
    "                b.delete(\"old\")\n"
    "\n"
    "        Returns:\n"
    "            Batch bound to this store\n"
    "        ";

// Hard links work because RocksDB does not modify a table file once it is written. They cannot
// cross file systems, so a destination elsewhere needs full copies. The saving shrinks with time:
// as the original store compacts and drops old files, the backup becomes the sole holder of their
// space.
inline constexpr char kBackup[] =
    "Write a consistent copy of the open store into a new directory.\n"
    "\n"
    "        Writers may go on meanwhile: the copy holds every transaction\n"
    "        committed up to one moment, opens as a store of its own and\n"
    "        checks clean. Table files are hard-linked when dest is on the\n"
    "        same file system, so a copy takes little space at first.\n"
    "\n"
    "        Args:\n"
    "            dest: Path of a directory that doesn't exist yet (its parent\n"
    "                must), or of an empty one\n"
    "\n"
    "        Raises:\n"
    "            InvalidArgumentError: If dest exists and is not an empty\n"
    "                directory\n"
    "            IOError: If the copy cannot be written\n"
    "        ";

// These are the rules of WriteBatch, which also keeps operations in order and owns its bytes.
// Added to a WriteBatch, the example's two operations give size() 2, key_bytes() 2 and
// value_bytes() 1.
inline constexpr char kBatch[] =
    "Puts and deletes gathered for one store, committed as one transaction.\n"
    "\n"
    "    Made by Store.batch(). Operations apply in the order they were "
    "added,\n"
    "    so the later operation on a key wins. The batch keeps its own copies\n"
    "    of keys and values until it commits.\n"
    "\n"
    "    Example:\n"
    "        with store.batch() as b:\n"
    "            b.put(\"a\", \"1\")\n"
    "            b.delete(\"b\")\n"
    "    ";

inline constexpr char kBatchPut[] =
    "Add the put of a value (bytes or str) under a key.";

// Order matters against puts in the same batch: a put of "k" followed by its delete leaves "k"
// absent, while the reverse order leaves it stored.
inline constexpr char kBatchDelete[] =
    "Add the delete of a key; a key that doesn't exist is left alone.";

// Emptying on success keeps the end of the with block from applying the same operations again; it
// commits just what was added since. Keeping them on failure lets the caller try commit() again
// without rebuilding the batch.
inline constexpr char kBatchCommit[] =
    "Commit the operations gathered so far and empty the batch.\n"
    "\n"
    "        Either every operation is applied or, when this raises, none is\n"
    "        (and the batch keeps them). The batch stays usable inside its\n"
    "        with block.\n"
    "        ";

inline constexpr char kBatchClear[] = "Drop the operations gathered so far.";

// The test-only probe of the interpreter lock's releases (release_probe.h).
inline constexpr char kTestingModule[] =
    "Test-only probe of the interpreter lock's releases.";
// Arming comes first, in the thread under test, followed by the call to be observed. A different
// thread must then use outcome() or answer(), since the armed one is stopped and cannot release
// itself.
inline constexpr char kProbeArm[] =
    "Arms the probe for the calling thread: its next release of the "
    "interpreter lock stops until outcome() or answer() lets it go on.";
// Ends the wait of outcome() for a call that never released the lock; without this signal, such a
// call could not be told from one still running.
inline constexpr char kProbeReturned[] =
    "Tells the probe that the calling thread's call returned.";
// Without `answer`, a True result leaves the thread stopped at the gate, so the test can act while
// it is held there and must then let it go through answer().
inline constexpr char kProbeOutcome[] =
    "Waits until thread `ident` stopped at the gate (True) or its call "
    "returned without releasing the lock (False); with `answer`, lets a "
    "stopped thread go on.";
inline constexpr char kProbeAnswer[] =
    "Lets thread `ident`, stopped at the gate, go on.";
// A batch closes after the file that reaches batch_bytes, so it can exceed the figure: with a
// limit of 1000 and files of 600 bytes, it holds two files and 1200 bytes. The one-job ordering
// matters when a key is given twice, because the later file then wins; with more jobs the winner
// is not fixed. Indices in `errors` and positions in `stored` refer to the files as given.
inline constexpr char kIngest[] =
    "Store the contents of many files, each under its key, in native "
    "threads.\n"
    "\n"
    "        Worker threads read, hash and store the files in batches (each\n"
    "        batch all or nothing, as put_many), with the interpreter lock\n"
    "        released for the whole call except the progress callback. A\n"
    "        file that cannot be read is reported and skipped. With one job\n"
    "        the files are stored in the order given.\n"
    "\n"
    "        Args:\n"
    "            files: Iterable of (key, path) pairs; paths are str, bytes\n"
    "                or os.PathLike\n"
    "            jobs: Number of worker threads (at least 1)\n"
    "            batch_files: Files per batch at most\n"
    "            batch_bytes: A batch is stored once it holds this many bytes\n"
    "            follow_symlinks: Read through a symbolic link given as a\n"
    "                path; when False such a file is reported (ELOOP)\n"
    "            progress: Called as progress(files_done, bytes_done,\n"
    "                files_total) a few times a second and once at the end;\n"
    "                an exception it raises stops the ingest\n"
    "\n"
    "        Returns:\n"
    "            Dict with keys: files_stored, bytes_stored, files_failed,\n"
    "            errors (list of (index, OSError) for the files that could\n"
    "            not be read), stored (per file, (size, SHA-256 of the bytes\n"
    "            read) or None when it was not stored)\n"
    "        ";
// On a completed call each key lands in one group: if the first of three keys matches, the second
// is absent and the third differs, the result is keys_matched 1, missing [1] and differing [2],
// and bytes_read includes the differing value. Entries of ingest's `stored` list that are None
// have no figures to compare and must be left out of `expected`; the indices then refer to the
// shortened list.
inline constexpr char kVerifyDigests[] =
    "Read many keys back in native threads and compare them with digests.\n"
    "\n"
    "        Each value is compared with its expected size and SHA-256.\n"
    "        Worker threads read the keys in batches (each from one\n"
    "        snapshot, as get_many) and hash the values, with the\n"
    "        interpreter lock released for the whole call except the\n"
    "        progress callback. The expected figures are those that ingest\n"
    "        reports in its stored list.\n"
    "\n"
    "        Args:\n"
    "            expected: Iterable of (key, (size, sha256)) pairs, sha256\n"
    "                the 32 bytes of the digest\n"
    "            jobs: Number of worker threads (at least 1)\n"
    "            batch_keys: Keys read in one batch\n"
    "            progress: Called as progress(keys_done, bytes_read,\n"
    "                keys_total) a few times a second and once at the end;\n"
    "                an exception it raises stops the call\n"
    "\n"
    "        Returns:\n"
    "            Dict with keys: keys_matched, bytes_read (of every value\n"
    "            read), missing (indices of the keys that hold no value),\n"
    "            differing (indices of the keys whose value differs)\n"
    "        ";

}  // namespace doc
}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_DOCSTRINGS_H_
