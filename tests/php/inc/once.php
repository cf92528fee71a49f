<?php
function once_helper() { return 'declared once'; }
return 'first';
