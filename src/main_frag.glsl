// Fragment shader library.
