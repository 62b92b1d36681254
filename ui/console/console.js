// Console page script. The page's behaviour is added here as the console
// features land; the document and style are complete.
"use strict";
