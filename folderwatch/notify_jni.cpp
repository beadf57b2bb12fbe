// The folder watcher arrives with its own change.
