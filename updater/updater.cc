// Updater plug-in: lands with the update flow.
