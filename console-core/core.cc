// Keeps the library non-empty while units are being added.
