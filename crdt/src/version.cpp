namespace crdt {
// The Yjs release whose wire format and merge results this library follows.
const char* yjs_reference_version() { return "13.6"; }
}  // namespace crdt
